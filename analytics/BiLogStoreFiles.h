#pragma once

#include <string>

#include <sqlite3.h>

#include "common/Owned.h"

// What the store's files share: owners for SQLite handles, and the file operations on
// the database path. Every file operation takes the one UTF-8 path text and goes
// through the wide-character calls, so that a path outside ASCII names the same file
// for the existence test, the update open, the deletion and SQLite's own open.

struct SqliteStatementTraits {
  using Handle = sqlite3_stmt*;
  static Handle null() { return nullptr; }
  static void close(Handle h) { sqlite3_finalize(h); }
};
using OwnedStatement = Owned<SqliteStatementTraits>;

struct SqliteConnectionTraits {
  using Handle = sqlite3*;
  static Handle null() { return nullptr; }
  static void close(Handle h) { sqlite3_close(h); }
};
using OwnedConnection = Owned<SqliteConnectionTraits>;

namespace bistore {

// True when a file or a directory of that name exists.
bool pathExists(const std::string& utf8Path);
// Deletes the file; false when it could not (for one, while another handle holds it).
bool removeFile(const std::string& utf8Path);

// Steps stmt, repeating while the database is busy (at most 30 more steps, 100 ms apart);
// *retries receives the number of repeated steps.
int stepWithRetry(sqlite3_stmt* stmt, int* retries);

}  // namespace bistore

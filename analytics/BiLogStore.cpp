// Opening the event store's connection, and the schema of a new database file.
#include "analytics/BiLogStore.h"

#include <iostream>
#include <string>

#include "analytics/BiLogStoreFiles.h"

namespace {

const int kSchemaVersion = 1;

std::string schemaScript() {
  return std::string(
             "CREATE TABLE IF NOT EXISTS bi_logs (_ID INTEGER PRIMARY KEY, timestamp INT, "
             "environment TEXT, content TEXT);"
             "CREATE TRIGGER DeleteOneRecordOnOverflow AFTER INSERT ON bi_logs FOR EACH ROW "
             "WHEN (SELECT COUNT(*) FROM bi_logs) > 10000 BEGIN DELETE FROM bi_logs WHERE "
             "timestamp = (SELECT MIN(timestamp) FROM bi_logs); END;"
             "CREATE TABLE IF NOT EXISTS schema_ver (version INT);"
             "insert into schema_ver(version) values(") +
         std::to_string(kSchemaVersion) +
         ");"
         "CREATE TABLE IF NOT EXISTS server_config (config TEXT, valid_countdown INT, "
         "expire_epoch INT); insert into server_config values(\"{}\", 0, 0);";
}

}  // namespace

BiLogStore::~BiLogStore() { close(); }

void BiLogStore::close() {
  if (connection != nullptr) {
    sqlite3_close(connection);
    connection = nullptr;
  }
}

int BiLogStore::countSchemaObjects() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection, "select count(*) from sqlite_master;", -1, &raw,
                         nullptr) != SQLITE_OK) {
    return -1;
  }
  OwnedStatement stmt(raw);
  int retries = 0;
  if (_stepWithRetry(stmt.get(), &retries) != SQLITE_ROW) return -1;
  return sqlite3_column_int(stmt.get(), 0);
}

// Runs the schema script under the database's write lock. Two connections that open a new
// file at the same moment (the two workers) would otherwise both run it, and the second
// would fail on the existing trigger and delete the database the first had just made.
int BiLogStore::createSchemaOnce() {
  int result = runStatement("BEGIN IMMEDIATE;");
  if (result == SQLITE_OK && countSchemaObjects() != 0) return runStatement("COMMIT;");

  char* error = nullptr;
  if (result == SQLITE_OK) {
    result = sqlite3_exec(connection, schemaScript().c_str(), nullptr, nullptr, &error);
  }
  if (result == SQLITE_OK) result = runStatement("COMMIT;");
  if (result != SQLITE_OK) {
    std::cerr << "Error executing SQLite3 statement: "
              << (error ? error : sqlite3_errmsg(connection)) << std::endl
              << std::endl;
    sqlite3_free(error);
    sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  return result;
}

// One statement with the busy retry; its result code (SQLITE_OK once done).
int BiLogStore::runStatement(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int result = sqlite3_prepare_v2(connection, sql, -1, &raw, nullptr);
  if (result != SQLITE_OK) return result;
  OwnedStatement stmt(raw);
  int retries = 0;
  result = _stepWithRetry(stmt.get(), &retries);
  return result == SQLITE_DONE ? SQLITE_OK : result;
}

bool BiLogStore::open() {
  if (connection != nullptr) return true;
  const std::string path = databasePath;
  if (path.empty()) return false;

  bool existed = bistore::pathExists(path);
  if (sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    std::cerr << "Error opening SQLite3 database: " << sqlite3_errmsg(connection) << std::endl
              << std::endl;
    close();
    return false;
  }

  // A file that holds no schema object at all (a zero-length file left by a process that
  // ended between creating the file and running the script, or one that another
  // connection has just created) gets the schema like a new file. So does one whose schema
  // could not be read because the other connection was committing: under the write lock
  // its schema is read for sure, and no later statement of this connection has to read it
  // (and could fail to) again.
  const int objects = existed ? countSchemaObjects() : 0;
  if (objects <= 0) {
    const int result = createSchemaOnce();
    if (result == SQLITE_OK) return true;
    close();
    // Another connection holding the file says nothing about its content: only a file
    // that really refused the schema is deleted, never one whose schema was unreadable.
    if (objects == 0 && result != SQLITE_BUSY && result != SQLITE_LOCKED) {
      bistore::removeFile(path);
    }
    return false;
  }

  if (_getFirstInteger(
          "select version from schema_ver where version is not null and version is not '';") <
      1) {
    _runQueryWithoutResult(
        ("update schema_ver set version = " + std::to_string(kSchemaVersion) + ";").c_str());
  }
  return true;
}

// Statements on stored events, and the runners the other store operations build on.
#include <windows.h>

#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "analytics/BiClock.h"
#include "analytics/BiLogStore.h"
#include "analytics/BiLogStoreFiles.h"

namespace {

// Thirty pauses of 100 ms: a statement that stays locked out blocks its thread for about 3
// seconds, then fails.
const int kBusyRetries = 30;
const DWORD kBusyPauseMs = 100;

// Prepares the first statement of sql; empty when it does not compile.
OwnedStatement prepare(sqlite3* connection, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return OwnedStatement();
  }
  return OwnedStatement(raw);
}

void reportFailure(const char* what, int result, int retries) {
  std::cerr << what << result << ", retry = " << retries << std::endl;
}

}  // namespace

namespace bistore {

// No busy handler is set on the connection: a locked database answers SQLITE_BUSY at
// once, and this loop is the only waiting.
int stepWithRetry(sqlite3_stmt* stmt, int* retries) {
  *retries = 0;
  int result = sqlite3_step(stmt);
  // Only SQLITE_BUSY is repeated; any other code, SQLITE_LOCKED included, goes back to the caller
  // at once.
  while (result == SQLITE_BUSY && *retries < kBusyRetries) {
    Sleep(kBusyPauseMs);
    result = sqlite3_step(stmt);
    ++*retries;
  }
  return result;
}

}  // namespace bistore

int BiLogStore::_stepWithRetry(sqlite3_stmt* stmt, int* retries) {
  return bistore::stepWithRetry(stmt, retries);
}

// The insert fires the table's overflow trigger, which deletes every row sharing the smallest
// timestamp: if the 10001st row arrives while three rows share the oldest second, 9998 remain.
bool BiLogStore::saveLog(std::string environment, std::string content) {
  if (!open()) return false;
  // The clock is the program's own integer; both texts are bound.
  const std::string sql =
      "insert into bi_logs(timestamp, environment, content) values(" +
      std::to_string(static_cast<long long>(biClockSeconds())) + ", ?, ?);";
  OwnedStatement stmt = prepare(connection, sql.c_str());
  if (!stmt) return false;
  // SQLITE_STATIC makes SQLite keep the pointers without copying, so both strings must outlive the
  // statement; as parameters they do. Length -1 ends each text at its first NUL.
  if (sqlite3_bind_text(stmt.get(), 1, environment.c_str(), -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_text(stmt.get(), 2, content.c_str(), -1, SQLITE_STATIC) != SQLITE_OK) {
    std::cerr << "fail to bind parameter to insert statement" << std::endl;
    return false;
  }
  int retries = 0;
  const int result = _stepWithRetry(stmt.get(), &retries);
  if (result != SQLITE_DONE) {
    reportFailure("save log fail, result = ", result, retries);
    return false;
  }
  return true;
}

// Rows count as duplicates by content alone, whatever their environment or timestamp. The lowest
// _ID stays: of rows 3, 7 and 9 with equal content, only 3 is left.
void BiLogStore::removeDuplicates() {
  _runQueryWithoutResult(
      "DELETE FROM bi_logs WHERE _ID not in (SELECT min(_ID) FROM bi_logs GROUP BY content);");
}

// loadBatch passes over rows with empty content or no environment, so without this they would keep
// counting towards the trigger's row limit.
void BiLogStore::removeInvalidRows() {
  _runQueryWithoutResult(
      "DELETE FROM bi_logs WHERE (_ID IS NULL OR _ID IS '') OR (environment IS NULL OR "
      "environment IS '') OR (timestamp IS NULL OR timestamp IS '') OR (content IS NULL OR "
      "content IS '');");
}

// Joins the contents of consecutive rows into one buffer and lists their ids for deleteByIds; the
// rows themselves stay stored. *data and *ids are written only on success, so the caller sets them
// to null beforehand.
int32_t BiLogStore::loadBatch(std::string environment, char** data, int32_t* length,
                              int32_t maxRows, int32_t maxBytes, bool newestFirst,
                              int32_t** ids) {
  *length = 0;
  // Without room for one id there is no batch to give.
  if (maxRows < 1) return 0;
  if (!open()) return 0;

  const char* sql = newestFirst
                        ? "select * from bi_logs where environment = ? and content is not null "
                          "and content is not '' order by timestamp desc;"
                        : "select * from bi_logs where environment = ? and content is not null "
                          "and content is not '' order by timestamp asc;";
  OwnedStatement stmt = prepare(connection, sql);
  if (!stmt) return 0;
  if (sqlite3_bind_text(stmt.get(), 1, environment.c_str(), -1, SQLITE_STATIC) != SQLITE_OK) {
    return 0;
  }
  int retries = 0;
  int step = _stepWithRetry(stmt.get(), &retries);
  if (step != SQLITE_ROW) return 0;

  int32_t* idArray = new (std::nothrow) int32_t[maxRows]();
  if (idArray == nullptr) return 0;
  char* buffer = nullptr;
  int32_t n = 0;
  bool full = false;
  do {
    // Columns are read by position in the schema: 0 is _ID, 3 is content. The text pointer holds
    // only until the next step, hence the copy below.
    const int32_t id = sqlite3_column_int(stmt.get(), 0);
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 3));
    if (text == nullptr) text = "";
    // With maxBytes 100, rows of 40 and 50 bytes fit (90 in all); a third of 20 would make 110, so
    // it ends the batch and waits for a later one.
    const size_t len = std::strlen(text);
    // Signed and strictly below, so that the batch and its NUL fit into maxBytes.
    if (static_cast<long long>(*length) + static_cast<long long>(len) < maxBytes) {
      if (buffer == nullptr) {
        // Allocated once at full size, so later rows append without moving the earlier ones. The
        // test above guarantees that maxBytes is at least 1 here.
        buffer = new (std::nothrow) char[size_t(maxBytes)]();
        if (buffer == nullptr) break;
      }
      // Copies the NUL as well; the next row overwrites it, so the buffer is terminated after
      // every row.
      std::memcpy(buffer + *length, text, len + 1);
      *length += static_cast<int32_t>(len);
      idArray[n++] = id;
    } else {
      full = true;
      // While n is 0 no buffer has been allocated yet, so the assignment below loses nothing.
      if (n == 0 && len < size_t(INT32_MAX)) {
        // A row larger than the limit goes alone, or it would never leave the store.
        buffer = new (std::nothrow) char[len + 1];
        if (buffer == nullptr) break;
        std::memcpy(buffer, text, len + 1);
        *length = static_cast<int32_t>(len);
        idArray[n++] = id;
      }
    }
    if (full || n >= maxRows) break;
    // Not retried: a busy or failed step just ends the loop, and the rows gathered so far are
    // still returned.
    step = sqlite3_step(stmt.get());
  } while (step == SQLITE_ROW);

  // Reached when an allocation failed or the first row was too long for an int32_t length.
  if (n == 0) {
    delete[] idArray;
    delete[] buffer;
    *length = 0;
    return 0;
  }
  *data = buffer;
  *ids = idArray;
  return n;
}

// Ids 4 and 7 give "delete from bi_logs where _ID in (4,7);". If the statement fails, the rows
// stay and a later loadBatch can return them again.
void BiLogStore::deleteByIds(const int32_t* ids, int32_t count) {
  if (ids == nullptr || count < 1) return;
  std::string sql = "delete from bi_logs where _ID in (" + std::to_string(ids[0]);
  for (int32_t i = 1; i < count; ++i) sql += "," + std::to_string(ids[i]);
  sql += ");";
  _runQueryWithoutResult(sql.c_str());
}

// Without an order clause, which environment comes back is up to SQLite when several are stored.
std::string BiLogStore::getEnvironment() {
  return _getFirstString(
      "select environment from bi_logs where environment is not null and environment is not "
      "'';");
}

// For statements that yield no rows: a SELECT that finds one would answer SQLITE_ROW and be
// reported as failed.
void BiLogStore::_runQueryWithoutResult(const char* sql) {
  if (!open()) return;
  OwnedStatement stmt = prepare(connection, sql);
  if (!stmt) return;
  int retries = 0;
  const int result = _stepWithRetry(stmt.get(), &retries);
  if (result != SQLITE_DONE) {
    reportFailure("_runQueryWithoutResult failed, result = ", result, retries);
  }
}

namespace {

// Steps a one-row query and hands its row to read; reports a failure as what says.
template <class Read>
void readFirstRow(sqlite3* connection, const char* sql, const char* what, Read read) {
  OwnedStatement stmt = prepare(connection, sql);
  if (!stmt) return;
  int retries = 0;
  const int result = bistore::stepWithRetry(stmt.get(), &retries);
  if (result == SQLITE_ROW) {
    read(stmt.get());
  } else if (result != SQLITE_DONE) {
    reportFailure(what, result, retries);
  }
}

}  // namespace

std::string BiLogStore::_getFirstString(const char* sql) {
  std::string value;
  if (!open()) return value;
  readFirstRow(connection, sql, "_getFirstString failed, result = ", [&](sqlite3_stmt* stmt) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    if (text != nullptr) value = reinterpret_cast<const char*>(text);
  });
  return value;
}

// Gives 0 for no row, a NULL value or a failure alike. BiLogStore::open calls this itself once the
// connection is set, so the nested open returns at once.
int32_t BiLogStore::_getFirstInteger(const char* sql) {
  int32_t value = 0;
  if (!open()) return value;
  readFirstRow(connection, sql, "_getFirstInteger failed, result = ",
               [&](sqlite3_stmt* stmt) { value = sqlite3_column_int(stmt, 0); });
  return value;
}

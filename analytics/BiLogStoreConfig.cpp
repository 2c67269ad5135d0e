// The server_config row: the last configuration taken up, its countdown and its expiry.
// The table holds one row, so the updates carry no condition.
#include <iostream>
#include <string>

#include "analytics/BiLogStore.h"
#include "analytics/BiLogStoreFiles.h"

std::string BiLogStore::getConfig() {
  return _getFirstString(
      "select config from server_config where config is not null and config is not '';");
}

void BiLogStore::setConfig(std::string text) {
  if (!open()) return;
  // The service's text is bound, never spliced into the statement: quotes and
  // backslashes are stored as they came.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection, "update server_config set config = ?;", -1, &raw,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return;
  }
  OwnedStatement stmt(raw);
  if (sqlite3_bind_text(stmt.get(), 1, text.c_str(), -1, SQLITE_STATIC) != SQLITE_OK) {
    std::cerr << "fail to bind parameter to update statement" << std::endl;
    return;
  }
  int retries = 0;
  const int result = _stepWithRetry(stmt.get(), &retries);
  if (result != SQLITE_DONE) {
    std::cerr << "_runQueryWithoutResult failed, result = " << result
              << ", retry = " << retries << std::endl;
  }
}

void BiLogStore::setExpireEpoch(int32_t seconds) {
  const std::string sql =
      "update server_config set expire_epoch = " + std::to_string(seconds) + ";";
  _runQueryWithoutResult(sql.c_str());
}

void BiLogStore::setValidCountdown(int32_t seconds) {
  const std::string sql =
      "update server_config set valid_countdown = " + std::to_string(seconds) + ";";
  _runQueryWithoutResult(sql.c_str());
}

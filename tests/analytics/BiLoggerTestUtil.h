#pragma once
// Helpers of the logger, event and worker tests: a storage directory and an app id of the
// test's own, the device platform made unreachable (and counted), and the stored rows read
// back through a connection of the test's own. Every wait is bounded.
#include <windows.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "analytics/BiTaskBase.h"
#include "analytics/BiTaskWorker.h"
#include "analytics/DeviceInfoSeam.h"
#include "common/Utf8.h"
#include "tests/analytics/BiLogStoreTestSupport.h"

namespace logger_test {

inline std::string UniqueAppId(const char* tag) {
  return std::string("com.test.logger.") + tag + "." + std::to_string(GetCurrentProcessId());
}

// WMI and both registry keys unreachable: the device data is fixed and gathered at once.
inline int& DeviceQueries() {
  static int count = 0;
  return count;
}
inline void NoWmi(IWbemLocator** locator, IWbemServices** services) {
  ++DeviceQueries();
  *locator = nullptr;
  *services = nullptr;
}
inline LSTATUS NoKey(const wchar_t*, REGSAM, HKEY*) { return ERROR_FILE_NOT_FOUND; }
inline void UseUnreachableDevicePlatform() { devicePlatform = {NoWmi, NoKey}; }

struct Row {
  int id;
  std::string environment;
  std::string content;
};

// All rows of bi_logs in _ID order; empty when the file cannot be read.
inline std::vector<Row> ReadRows(const std::string& dbPath) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "select _ID, environment, content from bi_logs order by _ID", -1,
                         &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* env = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      const char* content = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      rows.push_back({sqlite3_column_int(st, 0), env ? env : "", content ? content : ""});
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

inline int CountRows(const std::string& dbPath) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select count(*) from bi_logs", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// Signals when the worker reaches it: every task posted before it has run. Reading the
// database only after that keeps the test's own connection out of the worker's way (the
// schema script of a new file fails at once on a database that another connection reads).
// With closeStore it also closes the worker's connection (the next task opens it again),
// so that the database file can be deleted.
class BarrierTask : public BiTaskBase {
 public:
  BarrierTask(HANDLE reached, bool closeStore) : reached_(reached), closeStore_(closeStore) {}
  void execute(BiLogStore* store, const std::atomic<bool>*) override {
    if (closeStore_ && store) store->close();
    SetEvent(reached_);
  }

 private:
  HANDLE reached_;
  bool closeStore_;
};

inline bool Drain(BiTaskWorker& worker, DWORD timeoutMs, bool closeStore = false) {
  HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  worker.post(new BarrierTask(reached, closeStore));
  const bool ok = WaitForSingleObject(reached, timeoutMs) == WAIT_OBJECT_0;
  if (ok) CloseHandle(reached);  // else the task may still signal it: leave it open
  return ok;
}

// A storage directory of the test's own in the build folder, with a trailing backslash,
// removed at the end. The two workers of the process may hold its database open: their
// connections are closed first, on their own threads.
class LoggerDir : public storetest::TempDir {
 public:
  explicit LoggerDir(const char* tag) : TempDir(std::string("_") + tag), dir_(path() + "\\") {}
  ~LoggerDir() {
    for (BiTaskWorker* worker : {&biSendWorker, &biFlushWorker}) {
      if (worker->hasThread()) Drain(*worker, 20000, true);
    }
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

inline bool FileExists(const std::string& path) {
  return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace logger_test

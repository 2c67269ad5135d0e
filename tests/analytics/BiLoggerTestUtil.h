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

namespace logger_test {

// A new empty directory under the temporary folder, with a trailing backslash.
inline std::string MakeTempDir(const char* tag) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  std::wstring dir = std::wstring(base) + L"lumerin-logger-" + Utf8ToWide(tag) + L"-" +
                     std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(GetTickCount());
  CreateDirectoryW(dir.c_str(), nullptr);
  return WideToUtf8(dir) + "\\";
}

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
class BarrierTask : public BiTaskBase {
 public:
  explicit BarrierTask(HANDLE reached) : reached_(reached) {}
  void execute(BiLogStore*, const std::atomic<bool>*) override { SetEvent(reached_); }

 private:
  HANDLE reached_;
};

inline bool Drain(BiTaskWorker& worker, DWORD timeoutMs) {
  HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  worker.post(new BarrierTask(reached));
  const bool ok = WaitForSingleObject(reached, timeoutMs) == WAIT_OBJECT_0;
  if (ok) CloseHandle(reached);  // else the task may still signal it: leave it open
  return ok;
}

inline bool FileExists(const std::string& path) {
  return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace logger_test

#pragma once

// What the store tests share: a scratch storage directory and app id of their own, a
// raw SQLite connection to arrange and inspect the database beside the store, and file
// helpers on UTF-8 paths.
#include <windows.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "analytics/BiLogStore.h"
#include "common/Utf8.h"

namespace storetest {

inline std::string uniqueName(const char* prefix) {
  static int counter = 0;
  return std::string(prefix) + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(GetTickCount()) + "_" + std::to_string(++counter);
}

// Where this program's scratch folders go: test-scratch beside the test program, in the
// build folder, never the system's temporary folder.
inline std::string scratchRoot() {
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dir(exe, n);
  dir.erase(dir.find_last_of(L"\\/") + 1);
  dir += L"test-scratch";
  CreateDirectoryW(dir.c_str(), nullptr);
  return WideToUtf8(dir);
}

// A fresh directory of the test's own, removed with its content at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& suffix = "") {
    path_ = scratchRoot() + "\\" + uniqueName("lumerin_store_") + suffix;
    CreateDirectoryW(Utf8ToWide(path_).c_str(), nullptr);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(Utf8ToWide(path_)), ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Without a trailing separator.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

inline bool exists(const std::string& utf8) {
  return GetFileAttributesW(Utf8ToWide(utf8).c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline void writeFile(const std::string& utf8, const std::string& bytes) {
  HANDLE h = CreateFileW(Utf8ToWide(utf8).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (!bytes.empty()) WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(h);
}

// A second connection, as another worker or process would hold it.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  int exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  long long integer(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    long long v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      v = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return v;
  }
  // Column 0 of every row, each followed by '|'; "NULL" for a null value.
  std::string column(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
        out += '|';
      }
    }
    sqlite3_finalize(s);
    return out;
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace storetest

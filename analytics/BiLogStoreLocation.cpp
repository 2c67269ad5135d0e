// Where the database file lives, and the check of an existing file at init.
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <windows.h>
#include <shlwapi.h>

#include <iostream>
#include <string>

#include "analytics/BiLogStore.h"
#include "analytics/BiLogStoreFiles.h"
#include "analytics/DeviceInfo.h"
#include "common/Utf8.h"

namespace bistore {

bool pathExists(const std::string& utf8Path) {
  if (utf8Path.empty()) return false;
  return PathFileExistsW(Utf8ToWide(utf8Path).c_str()) != FALSE;
}

bool removeFile(const std::string& utf8Path) {
  return !utf8Path.empty() && _wremove(Utf8ToWide(utf8Path).c_str()) == 0;
}

}  // namespace bistore

namespace {

bool directoryWritable(const std::string& dir) {
  return !dir.empty() && _waccess(Utf8ToWide(dir).c_str(), 2) == 0;
}

// Opened sharing nothing, so that it fails while any other handle (another process's
// SQLite connection) holds the file open. Asked for explicitly: not every C runtime's
// secure open denies sharing by itself.
bool opensForUpdate(const std::string& path) {
  FILE* f = _wfsopen(Utf8ToWide(path).c_str(), L"r+", _SH_DENYRW);
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

}  // namespace

std::string GetAccessibleFullPath(std::string dir, std::string appId) {
  if (appId.empty()) {
    std::cerr << "AppID cannot be empty while calling BiLogger::init()." << std::endl;
    return std::string();
  }
  const std::string exePath = getHostExePathUtf8();
  if (!dir.empty() && dir.back() != '\\') dir += '\\';

  std::string base;
  if (directoryWritable(dir)) {
    base = dir;
  } else {
    const size_t slash = exePath.rfind('\\');
    if (slash != std::string::npos) base = exePath.substr(0, slash + 1);
  }

  for (int n = 0; n <= 99; ++n) {
    std::string candidate = base + appId;
    if (n > 0) candidate += "_" + std::to_string(n);
    candidate += BiLogStore::fileSuffix;
    if (!bistore::pathExists(candidate)) {
      std::cout << "GetAccessibleFullPath file not created yet: " << candidate << std::endl;
      return candidate;
    }
    if (opensForUpdate(candidate)) {
      std::cout << "GetAccessibleFullPath success: " << candidate << std::endl;
      return candidate;
    }
    std::cout << "GetAccessibleFullPath failed: " << candidate << std::endl;
  }
  return std::string();
}

bool initStoragePath(std::string dir, std::string appId) {
  BiLogStore::databasePath = GetAccessibleFullPath(dir, appId);
  const std::string path = BiLogStore::databasePath;
  if (path.empty()) {
    std::cerr << "Not able to find a accessible file path." << std::endl;
    return false;
  }
  if (bistore::pathExists(path)) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    OwnedConnection probe(raw);
    if (opened == SQLITE_OK &&
        sqlite3_exec(probe.get(), "pragma schema_version;", nullptr, nullptr, nullptr) ==
            SQLITE_OK) {
      return true;  // a readable database; an empty file counts as one
    }
    probe.reset();
    bistore::removeFile(path);
  }
  if (bistore::pathExists(path)) {
    std::cerr << "Invalid storage path: [" << path << "], please make sure it is correct."
              << std::endl;
    return false;
  }
  return true;
}

/*
 * Prepares and inspects what the logger leaves on disk, so that a test can compare it with what it
 * expects. A test first empties the storage directory, then polls the database through short
 * read-only connections until the wanted records or actions appear or the time runs out. The
 * remaining helpers take records and upload batches apart, join lists into text for comparison,
 * and occupy the database names in another directory. Nothing is cached between calls: each poll
 * opens the database afresh.
 */
#include "tests/system/SystemTestSupport.h"

#include <json/json.h>
#include <sqlite3.h>

#include <memory>
#include <sstream>

namespace system_test {

const char kAppId[] = "com.dravik.temra.education";
const char kStorageDir[] = "c:\\testbi";

std::string DatabasePath() {
  return std::string(kStorageDir) + "\\" + kAppId + ".bilogclient";
}

namespace {

// Widens char by char, which is right for ASCII only; the paths built here are ASCII.
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A host process that is just ending may still hold the file for a moment.
bool RemoveIfPresent(const std::wstring& path) {
  // Fifty tries with 100 ms between them give the other process about five seconds to let go.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    // DeleteFileW refuses a read-only file, so the attribute is cleared first.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                                 : DeleteFileW(path.c_str());
    if (removed) return true;
    Sleep(100);
  }
  return false;
}

}  // namespace

bool ResetStorageDirectory(std::string* error) {
  const std::wstring dir = Wide(kStorageDir);
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  // A test may have left a read-only file under the directory's name; it has to go before the
  // directory can be created.
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(dir.c_str());
  }
  CreateDirectoryW(dir.c_str(), nullptr);
  if (!(GetFileAttributesW(dir.c_str()) & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = "c:\\testbi is not a directory";
    return false;
  }
  // Covers the plain name and the numbered ones: n = 0 gives no suffix, n = 7 gives "_7". Each may
  // have a rollback journal beside it, which SQLite could otherwise apply to a new database of
  // that name.
  for (int n = 0; n <= 99; ++n) {
    const std::string base = std::string(kStorageDir) + "\\" + kAppId +
                             (n ? "_" + std::to_string(n) : std::string()) + ".bilogclient";
    for (const char* tail : {"", "-journal"}) {
      if (!RemoveIfPresent(Wide(base + tail))) {
        *error = "cannot remove " + base + tail + ": " + std::to_string(GetLastError());
        return false;
      }
    }
  }
  return true;
}

// Returns the records in _ID order. A missing file, a failed open and a table that does not exist
// yet all give an empty list, so callers can poll before the logger has created anything.
std::vector<std::string> StoredRecords() {
  std::vector<std::string> out;
  if (GetFileAttributesA(DatabasePath().c_str()) == INVALID_FILE_ATTRIBUTES) return out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when the open fails, and it must be closed too.
    sqlite3_close(db);
    return out;
  }
  // Waits up to three seconds for a lock held by the writing process instead of failing at once.
  sqlite3_busy_timeout(db, 3000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "select content from bi_logs order by _ID;", -1, &stmt,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// The bracketed results keep a bad record's place in a list of actions, so a mismatch shows where
// it stands.
std::string ActionOf(const std::string& record) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(record.data(), record.data() + record.size(), &value, &errors) ||
      !value.isObject()) {
    return "(unreadable)";
  }
  return value.get("ev", "(none)").asString();
}

std::vector<std::string> Actions(const std::vector<std::string>& records) {
  std::vector<std::string> out;
  for (const std::string& r : records) out.push_back(ActionOf(r));
  return out;
}

// On a timeout this returns what was read last, so the result may be shorter than count; it may
// also be longer.
std::vector<std::string> WaitForRecords(size_t count, DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  std::vector<std::string> found = StoredRecords();
  while (found.size() < count && GetTickCount64() - start < timeoutMs) {
    Sleep(50);
    found = StoredRecords();
  }
  return found;
}

// Wants the exact list: one surplus record keeps it waiting until the timeout, and the last list
// read is returned for the caller to compare.
std::vector<std::string> WaitForActions(const std::vector<std::string>& expected,
                                        DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  std::vector<std::string> found = Actions(StoredRecords());
  while (found != expected && GetTickCount64() - start < timeoutMs) {
    Sleep(50);
    found = Actions(StoredRecords());
  }
  return found;
}

// For {"a":"x,y","b":1} this gives a, b: the comma inside the text is skipped, and "x,y" is not
// collected because expectName was cleared after a.
std::vector<std::string> MemberNamesInTextOrder(const std::string& record) {
  // A flat object: every name is the string that follows '{' or a ',' outside a text.
  std::vector<std::string> names;
  bool inText = false, expectName = false;
  std::string current;
  for (size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (inText) {
      if (c == '\\') {
        if (expectName) current.push_back(record[i + 1]);
        // Steps over the escaped character, so that \" does not end the text.
        ++i;
      } else if (c == '"') {
        inText = false;
        if (expectName) {
          names.push_back(current);
          expectName = false;
        }
      } else if (expectName) {
        current.push_back(c);
      }
    } else if (c == '"') {
      inText = true;
      current.clear();
    } else if (c == '{' || c == ',') {
      expectName = true;
    }
  }
  return names;
}

std::string Joined(const std::vector<std::string>& records) {
  std::string all;
  for (const std::string& r : records) all += r;
  return all;
}

// Each record keeps its newline; a last one without it is still returned, so "a\nb" gives "a\n"
// and "b".
std::vector<std::string> SplitRecords(const std::string& batch) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < batch.size()) {
    size_t end = batch.find('\n', start);
    if (end == std::string::npos) end = batch.size() - 1;
    out.push_back(batch.substr(start, end + 1 - start));
    start = end + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::ostringstream out;
  for (size_t i = 0; i < items.size(); ++i) out << (i ? separator : "") << items[i];
  return out.str();
}

// Creates or truncates the hundred names that ResetStorageDirectory also counts through, here in
// dir. The application id is spelt out as wide text and must stay equal to kAppId. Handles opened
// before a failure stay in handles_ for the destructor to close.
bool HeldCandidates::Hold(const std::wstring& dir) {
  for (int n = 0; n <= 99; ++n) {
    const std::wstring name = dir + L"\\com.dravik.temra.education" +
                              (n ? L"_" + std::to_wstring(n) : L"") + L".bilogclient";
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    handles_.push_back(h);
  }
  return true;
}

bool HeldCandidates::AllEmpty() const {
  for (HANDLE h : handles_) {
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(h, &size) || size.QuadPart != 0) return false;
  }
  return true;
}

HeldCandidates::~HeldCandidates() {
  for (HANDLE h : handles_) CloseHandle(h);
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". The needle must not be empty,
// because the search advances by its length.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::wstring ExeDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  // The result has no trailing backslash; callers add their own.
  return dir.substr(0, dir.find_last_of(L'\\'));
}

}  // namespace system_test

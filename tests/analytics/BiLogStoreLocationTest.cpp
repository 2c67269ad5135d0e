// Where the database file goes, how an existing file is checked at init, and how the
// store opens it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/BiLogStore.h"
#include "analytics/DeviceInfo.h"
#include "tests/analytics/BiLogStoreTestSupport.h"

using storetest::exists;
using storetest::RawDb;
using storetest::TempDir;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Cuts after the last backslash and keeps it, so a file name can be appended directly:
// "C:\a\b.exe" gives "C:\a\". Without a backslash, npos + 1 wraps to 0 and the result is empty.
std::string exeDirectory() {
  const std::string exe = getHostExePathUtf8();
  return exe.substr(0, exe.rfind('\\') + 1);
}

// Another handle on the file, sharing everything, as a SQLite connection holds it.
struct HeldFile {
  // OPEN_ALWAYS makes the file when it is missing, so a test can occupy a name without writing it
  // first. Since this handle shares everything, a later open is refused only if its own share mode
  // does not admit a writer.
  explicit HeldFile(const std::string& path)
      : h(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() { CloseHandle(h); }
  // A copy would close the same handle a second time.
  HeldFile(const HeldFile&) = delete;
  HANDLE h;
};

// Tells whether the file can be opened for writing right now. OPEN_EXISTING keeps the question
// free of side effects: a missing file gives false and is not made.
bool writable(const std::string& path) {
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

TEST(StoreLocation, EmptyAppIdIsRefused) {
  TempDir dir;
  CaptureStderr();
  EXPECT_EQ("", GetAccessibleFullPath(dir.path(), ""));
  EXPECT_EQ("AppID cannot be empty while calling BiLogger::init().\n", GetCapturedStderr());

  // A leftover value, so that the empty path expected below proves that a failed init clears it.
  BiLogStore::databasePath = "stale";
  CaptureStderr();
  EXPECT_FALSE(initStoragePath(dir.path(), ""));
  EXPECT_EQ(
      "AppID cannot be empty while calling BiLogger::init().\n"
      "Not able to find a accessible file path.\n",
      GetCapturedStderr());
  EXPECT_EQ("", BiLogStore::databasePath);
}

// Both texts follow the temporary directory's path, expectedBase being what must stand before the
// file name.
struct DirCase {
  const char* name;
  std::string suffix;        // appended to the writable directory's text
  std::string expectedBase;  // appended to the writable directory's text
};
// Only a backslash counts as a closing separator: "" gains one, "\" is not doubled, and "/" is
// kept with a backslash after it, so the file becomes dir/\app.bilogclient.
const DirCase kDirCases[] = {
    {"no_separator", "", "\\"},
    {"backslash", "\\", "\\"},
    {"forward_slash_still_gets_backslash", "/", "/\\"},
};
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class StoreLocationDir : public testing::TestWithParam<DirCase> {};

TEST_P(StoreLocationDir, FirstCandidateInWritableDirectory) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string appId = storetest::uniqueName("app.");
  const std::string expected = dir.path() + c.expectedBase + appId + ".bilogclient";
  CaptureStdout();
  EXPECT_EQ(expected, GetAccessibleFullPath(dir.path() + c.suffix, appId));
  EXPECT_EQ("GetAccessibleFullPath file not created yet: " + expected + "\n",
            GetCapturedStdout());
  // The call only chooses a name.
  EXPECT_FALSE(exists(expected)) << "only the first store operation creates the file";
}

INSTANTIATE_TEST_SUITE_P(Store, StoreLocationDir, testing::ValuesIn(kDirCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A directory that does not exist and an empty directory text are treated alike: the name is built
// in the directory of the running program.
TEST(StoreLocation, UnusableDirectoryFallsBackToTheExecutablesDirectory) {
  TempDir parent;
  const std::string missing = parent.file("missing");
  const std::string appId = storetest::uniqueName("app.");
  const std::string expected = exeDirectory() + appId + ".bilogclient";
  EXPECT_EQ(expected, GetAccessibleFullPath(missing, appId));
  EXPECT_EQ(expected, GetAccessibleFullPath("", appId));
  EXPECT_FALSE(exists(missing)) << "no directory is created";
  EXPECT_FALSE(exists(expected));
}

// How an existing first candidate is treated.
enum class Occupant { FreeFile, HeldOpen, ReadOnly, Directory };
// When usable is false, the search has to move on to the name with "_1".
struct OccupiedCase {
  const char* name;
  Occupant occupant;
  bool usable;
};
const OccupiedCase kOccupiedCases[] = {
    {"unheld_file_is_used", Occupant::FreeFile, true},
    {"held_open_is_skipped", Occupant::HeldOpen, false},
    {"read_only_is_skipped", Occupant::ReadOnly, false},
    {"directory_is_skipped", Occupant::Directory, false},
};
void PrintTo(const OccupiedCase& c, std::ostream* os) { *os << c.name; }

class StoreLocationOccupied : public testing::TestWithParam<OccupiedCase> {};

TEST_P(StoreLocationOccupied, FirstCandidateExists) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string appId = storetest::uniqueName("app.");
  const std::string first = dir.file(appId + ".bilogclient");
  const std::string second = dir.file(appId + "_1.bilogclient");
  // Declared after dir, so the handle is closed before the directory object is destroyed.
  std::unique_ptr<HeldFile> held;
  switch (c.occupant) {
    case Occupant::FreeFile: storetest::writeFile(first, "x"); break;
    case Occupant::HeldOpen: held.reset(new HeldFile(first)); break;
    case Occupant::ReadOnly:
      storetest::writeFile(first, "x");
      SetFileAttributesW(Utf8ToWide(first).c_str(), FILE_ATTRIBUTE_READONLY);
      // Checks first that the attribute has an effect here. If writing is still possible, the
      // candidate would count as usable and the case would fail for a reason outside the code
      // under test.
      if (writable(first)) {
        // GTEST_SKIP leaves the test at once, so the reset at the end would not be reached.
        SetFileAttributesW(Utf8ToWide(first).c_str(), FILE_ATTRIBUTE_NORMAL);
        GTEST_SKIP() << "this prefix lets a read-only file be opened for writing (Wine run "
                        "as root ignores the attribute), so the refusal cannot show here";
      }
      break;
    case Occupant::Directory: CreateDirectoryW(Utf8ToWide(first).c_str(), nullptr); break;
  }
  CaptureStdout();
  const std::string path = GetAccessibleFullPath(dir.path(), appId);
  const std::string out = GetCapturedStdout();
  if (c.usable) {
    EXPECT_EQ(first, path);
    EXPECT_EQ("GetAccessibleFullPath success: " + first + "\n", out);
  } else {
    // The refusal is printed before the next name is tried, so the two lines also show the order
    // of the search.
    EXPECT_EQ(second, path);
    EXPECT_EQ("GetAccessibleFullPath failed: " + first + "\n" +
                  "GetAccessibleFullPath file not created yet: " + second + "\n",
              out);
  }
  // Windows does not delete a read-only file, so the attribute has to go before dir is destroyed.
  SetFileAttributesW(Utf8ToWide(first).c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(Store, StoreLocationOccupied, testing::ValuesIn(kOccupiedCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The names run from the plain one through "_1" to "_99", which makes 100. With each of them held
// open the init has to fail, not pick a later number.
TEST(StoreLocation, AllHundredCandidatesRefused) {
  TempDir dir;
  const std::string appId = storetest::uniqueName("app.");
  std::vector<std::unique_ptr<HeldFile>> held;
  std::string expectedOut;
  for (int n = 0; n <= 99; ++n) {
    // n = 0 gives app.bilogclient without a number, n = 1 gives app_1.bilogclient.
    const std::string name =
        dir.file(appId + (n ? "_" + std::to_string(n) : std::string()) + ".bilogclient");
    held.emplace_back(new HeldFile(name));
    expectedOut += "GetAccessibleFullPath failed: " + name + "\n";
  }
  // A 101st name would be free; it must not be tried.
  EXPECT_FALSE(exists(dir.file(appId + "_100.bilogclient")));
  CaptureStdout();
  CaptureStderr();
  EXPECT_FALSE(initStoragePath(dir.path(), appId));
  EXPECT_EQ("Not able to find a accessible file path.\n", GetCapturedStderr());
  // Comparing the whole text fixes the order of the tries and leaves no room for a line about the
  // executable's directory: that fallback is not used when the directory works but its names are
  // taken.
  EXPECT_EQ(expectedOut, GetCapturedStdout());
  EXPECT_EQ("", BiLogStore::databasePath);
}

TEST(StoreLocation, NonAsciiDirectoryAndAppIdNameOneFile) {
  TempDir dir("_\xc3\xbc\xe4\xb8\xad");                    // "_ü中"
  const std::string appId = storetest::uniqueName("app_\xc3\xa4.");  // "app_ä."
  const std::string expected = dir.file(appId + ".bilogclient");
  ASSERT_TRUE(initStoragePath(dir.path(), appId));
  EXPECT_EQ(expected, BiLogStore::databasePath);
  {
    // The inner scope matters: the store's connection must be closed at its end, or the second
    // init would choose the name with "_1".
    BiLogStore store;
    ASSERT_TRUE(store.saveLog("default", "{\"a\":1}\n"));
    EXPECT_TRUE(exists(expected));
    // The store's open connection makes the update open refuse the same file.
    EXPECT_EQ(dir.file(appId + "_1.bilogclient"), GetAccessibleFullPath(dir.path(), appId));
  }
  // Closed again: the init finds it, probes it as a database and keeps it.
  ASSERT_TRUE(initStoragePath(dir.path(), appId));
  EXPECT_EQ(expected, BiLogStore::databasePath);
  RawDb raw(expected);
  // The row is still there, so the second init kept the file and did not make it anew.
  EXPECT_EQ(1, raw.integer("select count(*) from bi_logs;"));
}

// Opening.

// The objects as SQLite keeps their definitions (the statement text without "IF NOT
// EXISTS" and its semicolon), in the order the script made them, and the initial rows.
void expectFullSchema(const std::string& path) {
  // Uses a connection of its own, so it sees what is stored in the file; callers may still have
  // their store open. The definitions are compared as text, so a change in the script's spacing,
  // column order or row limit needs the same change here.
  RawDb raw(path);
  EXPECT_EQ(
      "CREATE TABLE bi_logs (_ID INTEGER PRIMARY KEY, timestamp INT, environment TEXT, "
      "content TEXT)|"
      "CREATE TRIGGER DeleteOneRecordOnOverflow AFTER INSERT ON bi_logs FOR EACH ROW WHEN "
      "(SELECT COUNT(*) FROM bi_logs) > 10000 BEGIN DELETE FROM bi_logs WHERE timestamp = "
      "(SELECT MIN(timestamp) FROM bi_logs); END|"
      "CREATE TABLE schema_ver (version INT)|"
      "CREATE TABLE server_config (config TEXT, valid_countdown INT, expire_epoch INT)|",
      raw.column("select sql from sqlite_master order by rowid;"));
  // Every value read by column ends in "|", so "1|" also proves that there is exactly one row.
  EXPECT_EQ("1|", raw.column("select version from schema_ver;"));
  EXPECT_EQ("{}|", raw.column("select config from server_config;"));
  // SQLite does not force a value into its column's declared type, so the types actually stored
  // are checked too.
  EXPECT_EQ("integer|integer|text|",
            raw.column("select typeof(version) from schema_ver union all select "
                       "typeof(valid_countdown) from server_config union all select "
                       "typeof(config) from server_config;"));
  EXPECT_EQ(0, raw.integer("select valid_countdown + expire_epoch from server_config;"));
  EXPECT_EQ(1, raw.integer("select count(*) from server_config;"));
}

class StoreOpen : public testing::Test {
 protected:
  // The order of these members matters: path is built from dir and appId, and members are
  // initialised in the order of their declaration.
  TempDir dir;
  const std::string appId = storetest::uniqueName("app.");
  const std::string path = dir.file(appId + ".bilogclient");
};

TEST_F(StoreOpen, NewFileGetsTheSchema) {
  ASSERT_TRUE(initStoragePath(dir.path(), appId));
  BiLogStore store;
  CaptureStderr();
  EXPECT_TRUE(store.open());
  // Opening a store that is already open succeeds again and prints nothing.
  EXPECT_TRUE(store.open());
  EXPECT_EQ("", GetCapturedStderr());
  expectFullSchema(path);
}

// What one thread is given and what it reports. The main thread reads saved only after waiting for
// the thread's end, so no lock is needed.
struct OpeningSide {
  HANDLE go;
  bool saved = false;
};

DWORD WINAPI SaveOneRowOnGo(LPVOID p) {
  OpeningSide* side = static_cast<OpeningSide*>(p);
  WaitForSingleObject(side->go, INFINITE);
  // Local to the thread, so each side has its own connection, closed before the thread ends and
  // the rows are counted.
  BiLogStore store;
  side->saved = store.saveLog("default", "{\"x\":1}\n");
  return 0;
}

// The two workers each open their own connection to the same new file; whichever runs
// the schema first, neither may delete the database or lose its row.
TEST_F(StoreOpen, TwoConnectionsOpeningANewFileTogetherKeepBothRows) {
  // Whether the two opens really overlap depends on scheduling, so the race is run 20 times, each
  // round with a new file name because only a new file needs the schema.
  for (int round = 0; round < 20; ++round) {
    const std::string id = appId + "_" + std::to_string(round);
    ASSERT_TRUE(initStoragePath(dir.path(), id));
    // A manual-reset event, so that one SetEvent releases both threads. An auto-reset event would
    // let a single thread through and leave the other waiting forever.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OpeningSide sides[2] = {{go}, {go}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = CreateThread(nullptr, 0, SaveOneRowOnGo, &sides[i], 0, nullptr);
    }
    SetEvent(go);
    // The bound turns a deadlock between the connections into a failure instead of a hanging test.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, threads, TRUE, 30000));
    for (HANDLE h : threads) CloseHandle(h);
    CloseHandle(go);
    EXPECT_TRUE(sides[0].saved) << "round " << round;
    EXPECT_TRUE(sides[1].saved) << "round " << round;
    RawDb raw(dir.file(id + ".bilogclient"));
    EXPECT_EQ(2, raw.integer("select count(*) from bi_logs;")) << "round " << round;
  }
}

TEST_F(StoreOpen, FileThatIsNoDatabaseIsDeletedAndMadeAnew) {
  storetest::writeFile(path, std::string(4096, 'x'));
  CaptureStderr();
  ASSERT_TRUE(initStoragePath(dir.path(), appId));
  EXPECT_EQ("", GetCapturedStderr());
  // The init itself deletes the unreadable file; the new one appears only with the first store
  // operation below.
  EXPECT_FALSE(exists(path));
  BiLogStore store;
  EXPECT_TRUE(store.saveLog("default", "{}\n"));
  expectFullSchema(path);
}

// A mapped view keeps the file from being deleted although no handle holds it open, so
// the update open passes and only the deletion of the unreadable file fails.
TEST_F(StoreOpen, UnreadableFileThatCannotBeDeletedFailsTheInit) {
  storetest::writeFile(path, std::string(4096, 'x'));
  HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  // The mapping keeps its own reference to the file. The handle has to be closed, because it
  // shares reading only and would make an open for writing fail before the deletion is ever
  // reached.
  CloseHandle(file);
  ASSERT_NE(nullptr, mapping);
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  CloseHandle(mapping);
  ASSERT_NE(nullptr, view);
  CaptureStdout();
  CaptureStderr();
  const bool ok = initStoragePath(dir.path(), appId);
  const std::string err = GetCapturedStderr();
  const std::string out = GetCapturedStdout();
  // Noted while the view still exists, so that the view can be released before any check or skip
  // ends the test.
  const bool stillThere = exists(path);
  UnmapViewOfFile(view);
  // Any other output means that the first name was already refused in the search, so the deletion
  // this test is about was not tried on it.
  if (out != "GetAccessibleFullPath success: " + path + "\n") {
    GTEST_SKIP() << "this prefix refuses the update open of a mapped file: " << out;
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ("Invalid storage path: [" + path + "], please make sure it is correct.\n", err);
  EXPECT_TRUE(stillThere);
}

// SQLite takes a file of length zero for a valid empty database, so unlike the file of 4096 "x"
// bytes it must survive the init.
TEST_F(StoreOpen, EmptyFileCountsAsDatabaseAndGetsTheSchema) {
  storetest::writeFile(path, "");
  ASSERT_TRUE(initStoragePath(dir.path(), appId));
  EXPECT_TRUE(exists(path));
  BiLogStore store;
  EXPECT_TRUE(store.saveLog("default", "{}\n"));
  expectFullSchema(path);
}

TEST_F(StoreOpen, FailedSchemaLeavesNoFileAndTheNextOpenRecovers) {
  // A directory where SQLite wants its journal makes the first write of the script fail.
  const std::wstring journal = Utf8ToWide(path + "-journal");
  ASSERT_TRUE(CreateDirectoryW(journal.c_str(), nullptr));
  // Set directly, without an init, so that the test covers the open alone.
  BiLogStore::databasePath = path;
  BiLogStore store;
  CaptureStderr();
  EXPECT_FALSE(store.open());
  const std::string err = GetCapturedStderr();
  // Position 0 means that the message starts with this text; SQLite's own reason after it is left
  // open.
  EXPECT_EQ(0u, err.find("Error executing SQLite3 statement: ")) << err;
  EXPECT_EQ("\n\n", err.substr(err.size() - 2));
  EXPECT_FALSE(store.isOpen());
  EXPECT_FALSE(exists(path));

  RemoveDirectoryW(journal.c_str());
  // The same store object tries again, so a failed open must leave it in a state from which it can
  // start over.
  EXPECT_TRUE(store.open());
  expectFullSchema(path);
}

TEST_F(StoreOpen, OpenFailureIsReportedAtEachOperationUntilTheCauseIsGone) {
  TempDir parent;
  const std::string missingDir = parent.file("later");
  // SQLite creates a missing file but not a missing directory, so the open fails until the
  // directory is made.
  BiLogStore::databasePath = missingDir + "\\" + appId + ".bilogclient";
  BiLogStore store;
  // The second round shows that the failure is neither remembered nor silenced: each operation
  // tries to open again and reports again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    CaptureStderr();
    EXPECT_FALSE(store.saveLog("default", "{}\n"));
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(0u, err.find("Error opening SQLite3 database: ")) << err;
    // Longer than the bare frame of the message, so some reason must stand between the colon and
    // the line breaks.
    EXPECT_LT(std::string("Error opening SQLite3 database: \n\n").size(), err.size()) << err;
    EXPECT_EQ("\n\n", err.substr(err.size() - 2));
  }
  CreateDirectoryW(Utf8ToWide(missingDir).c_str(), nullptr);
  EXPECT_TRUE(store.saveLog("default", "{}\n"));
}

// SQLite would accept an empty file name and open a temporary database, so the store has to refuse
// it before calling SQLite.
TEST_F(StoreOpen, EmptyPathOpensNothingSilently) {
  BiLogStore::databasePath.clear();
  BiLogStore store;
  CaptureStderr();
  EXPECT_FALSE(store.open());
  EXPECT_EQ("", store.getEnvironment());
  EXPECT_EQ("", GetCapturedStderr());
}

struct VersionCase {
  const char* name;
  const char* rows;  // values inserted into schema_ver, or "" for none
  const char* after;
};
// In "negative_and_null" both rows, -2 and NULL, become 1. In "current_is_kept" the 0 beside a 1
// stays, so rows are not repaired one by one. An empty table gets no new row.
const VersionCase kVersionCases[] = {
    {"null", "(NULL)", "1|"},
    {"empty_text", "('')", "1|"},
    {"zero", "(0)", "1|"},
    {"negative_and_null", "(-2),(NULL)", "1|1|"},
    {"no_row_stays_without", "", ""},
    {"current_is_kept", "(1),(0)", "1|0|"},
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base beside the one from StoreOpen.
class StoreOpenVersion : public StoreOpen, public testing::WithParamInterface<VersionCase> {};

TEST_P(StoreOpenVersion, EmptiedVersionIsSetBackToOne) {
  const auto& c = GetParam();
  BiLogStore::databasePath = path;
  {
    // Makes the schema and closes again at the end of the scope, so that the rows are changed in a
    // finished database.
    BiLogStore first;
    ASSERT_TRUE(first.open());
  }
  {
    RawDb raw(path);
    // Removes the initial 1, which would otherwise stand beside the rows of the case.
    raw.exec("delete from schema_ver;");
    if (*c.rows) raw.exec(std::string("insert into schema_ver values") + c.rows + ";");
  }
  BiLogStore store;
  CaptureStderr();
  EXPECT_TRUE(store.open());
  EXPECT_EQ("", GetCapturedStderr());
  RawDb raw(path);
  // Ordered by rowid, so the values come back in the order in which the case lists them.
  EXPECT_EQ(c.after, raw.column("select version from schema_ver order by rowid;"));
}

INSTANTIATE_TEST_SUITE_P(Store, StoreOpenVersion, testing::ValuesIn(kVersionCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

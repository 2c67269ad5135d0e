// Unloading the library while its process goes on and its send worker is busy: the worker
// destructors run inside FreeLibrary, under the loader lock. The unload must return within
// the stop's bound and leave the database whole, with every row stored before it.
#include <windows.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

#include "analytics/BiTaskWorker.h"
#include "tests/analytics/BiLoggerTestUtil.h"

namespace {

using namespace logger_test;

template <class F>
void Bind(HMODULE module, const char* name, F* f) {
  // Through void(*)(): a plain cast between function types draws a warning.
  *f = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

struct Probe {
  HMODULE module = nullptr;
  int (*init)(const char*, const char*) = nullptr;
  void (*commit)(int, int) = nullptr;
  int (*drain)(DWORD) = nullptr;
  const char* (*databasePath)() = nullptr;

  bool load() {
    module = LoadLibraryW(L"BiTaskWorkerUnloadProbe.dll");
    if (!module) return false;
    Bind(module, "ProbeInit", &init);
    Bind(module, "ProbeCommit", &commit);
    Bind(module, "ProbeDrain", &drain);
    Bind(module, "ProbeDatabasePath", &databasePath);
    return init && commit && drain && databasePath;
  }
};

std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "<not opened>";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "pragma integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return result;
}

TEST(Unload, BusySendWorkerStopsWithinItsBoundAndKeepsWhatWasStored) {
  // This program's own workers never run: the probe's hold the database.
  storetest::TempDir dir("_unload");
  const std::string appId = UniqueAppId("unload");
  Probe probe;
  ASSERT_TRUE(probe.load());
  ASSERT_EQ(1, probe.init(dir.path().c_str(), appId.c_str()));
  probe.commit(0, 100);
  ASSERT_EQ(1, probe.drain(20000));
  const std::string path = probe.databasePath();
  ASSERT_EQ(100, CountRows(path));

  // A queue far longer than the worker can store in the moment between the release of the
  // test's write lock and the unload: the worker is busy when the library goes.
  constexpr int kQueued = 20000;
  {
    storetest::RawDb lock(path);
    ASSERT_EQ(SQLITE_OK, lock.exec("begin immediate;"));
    probe.commit(100, kQueued);
    ASSERT_EQ(100, CountRows(path)) << "nothing is stored while the test holds the lock";
    lock.exec("rollback;");
  }

  const ULONGLONG start = GetTickCount64();
  ASSERT_TRUE(FreeLibrary(probe.module));
  const ULONGLONG took = GetTickCount64() - start;
  // The running insert, no longer held up, ends the stop: it never needs its bound.
  EXPECT_LT(took, ULONGLONG(BiTaskWorker::kDefaultStopWaitMs))
      << "the stop ran into its bound";
  EXPECT_EQ(nullptr, GetModuleHandleW(L"BiTaskWorkerUnloadProbe.dll"));

  EXPECT_EQ("ok", IntegrityCheck(path));
  const int storedAfter = CountRows(path);
  EXPECT_GE(storedAfter, 100);
  EXPECT_LT(storedAfter, 100 + kQueued) << "the queued rest is discarded, not stored";
  // Both connections are closed and no thread of the library writes any more: SQLite
  // holds its file without delete sharing.
  EXPECT_TRUE(DeleteFileW(Utf8ToWide(path).c_str()));

  // Loaded again, the library starts from its state at load.
  Probe again;
  ASSERT_TRUE(again.load());
  ASSERT_EQ(1, again.init(dir.path().c_str(), appId.c_str()));
  again.commit(0, 3);
  ASSERT_EQ(1, again.drain(20000));
  EXPECT_EQ(3, CountRows(path));
  EXPECT_TRUE(FreeLibrary(again.module));
}

}  // namespace

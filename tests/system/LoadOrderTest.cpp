// The library's file-scope objects at load and unload, seen from inside a library linked
// like the product: the adapter's texts are built before the analytics client's objects
// and freed after them, and the host object's transport has stopped before any of those
// goes.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

struct Built {
  int firstSawAppId, secondSawAppId, secondSawFileSuffix;
};

struct Unload {
  int sequence;
  int pathFreed;
  int transportStoppedWhenPathFreed;
  int secondWatcherGone;
  int appIdFreed;
  int firstWatcherGone;
};

// A storage directory of the test's own beside the test program, in the build folder;
// removed with the database at the end.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    char exe[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    path_.assign(exe, n);
    path_.erase(path_.find_last_of("\\/") + 1);
    path_ += "lumerin-load-order-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  ~PrivateDirectory() {
    DeleteFileA((path_ + "\\com.dravik.temra.education.bilogclient").c_str());
    RemoveDirectoryA(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LoadOrder, AdapterTextsOutliveTheAnalyticsObjectsAndTheTransportStopsFirst) {
  HMODULE library = LoadLibraryW(L"LoadOrderProbe.dll");
  ASSERT_NE(nullptr, library) << GetLastError();
  auto built = reinterpret_cast<const Built* (__cdecl*)()>(
      reinterpret_cast<void*>(GetProcAddress(library, "ProbeBuilt")));
  auto start = reinterpret_cast<bool(__cdecl*)(const char*, Unload*)>(
      reinterpret_cast<void*>(GetProcAddress(library, "ProbeStart")));
  auto storedRows = reinterpret_cast<int(__cdecl*)(DWORD)>(
      reinterpret_cast<void*>(GetProcAddress(library, "ProbeStoredRows")));
  ASSERT_TRUE(built && start && storedRows);

  EXPECT_EQ(0, built()->firstSawAppId);
  EXPECT_EQ(1, built()->secondSawAppId) << "the adapter's texts were not built first";
  EXPECT_EQ(0, built()->secondSawFileSuffix) << "analytics objects came before the adapter's";

  PrivateDirectory dir;
  Unload unload = {};
  ASSERT_TRUE(start(dir.path().c_str(), &unload));
  // The server's listener is up once it has reported its status: the first checkpoint.
  const ULONGLONG begin = GetTickCount64();
  int rows = 0;
  while ((rows = storedRows(20000)) < 1 && GetTickCount64() - begin < 20000) Sleep(20);
  ASSERT_GE(rows, 1) << "the first checkpoint was not stored";
  ASSERT_TRUE(FreeLibrary(library));

  EXPECT_EQ(1, unload.transportStoppedWhenPathFreed);
  EXPECT_GT(unload.pathFreed, 0);
  EXPECT_LT(unload.pathFreed, unload.secondWatcherGone);
  EXPECT_LT(unload.secondWatcherGone, unload.appIdFreed);
  EXPECT_LT(unload.appIdFreed, unload.firstWatcherGone);
}

}  // namespace

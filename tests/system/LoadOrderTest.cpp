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

std::string PrivateDirectory() {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string dir = std::string(temp) + "lumerin-load-order-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

TEST(LoadOrder, AdapterTextsOutliveTheAnalyticsObjectsAndTheTransportStopsFirst) {
  HMODULE library = LoadLibraryW(L"LoadOrderProbe.dll");
  ASSERT_NE(nullptr, library) << GetLastError();
  auto built = reinterpret_cast<const Built* (__cdecl*)()>(
      reinterpret_cast<void*>(GetProcAddress(library, "ProbeBuilt")));
  auto start = reinterpret_cast<bool(__cdecl*)(const char*, Unload*)>(
      reinterpret_cast<void*>(GetProcAddress(library, "ProbeStart")));
  ASSERT_TRUE(built && start);

  EXPECT_EQ(0, built()->firstSawAppId);
  EXPECT_EQ(1, built()->secondSawAppId) << "the adapter's texts were not built first";
  EXPECT_EQ(0, built()->secondSawFileSuffix) << "analytics objects came before the adapter's";

  const std::string dir = PrivateDirectory();
  Unload unload = {};
  ASSERT_TRUE(start(dir.c_str(), &unload));
  Sleep(300);  // the server's threads are up, the first checkpoint stored
  ASSERT_TRUE(FreeLibrary(library));

  EXPECT_EQ(1, unload.transportStoppedWhenPathFreed);
  EXPECT_GT(unload.pathFreed, 0);
  EXPECT_LT(unload.pathFreed, unload.secondWatcherGone);
  EXPECT_LT(unload.secondWatcherGone, unload.appIdFreed);
  EXPECT_LT(unload.appIdFreed, unload.firstWatcherGone);

  DeleteFileA((dir + "\\com.dravik.temra.education.bilogclient").c_str());
  RemoveDirectoryA(dir.c_str());
}

}  // namespace

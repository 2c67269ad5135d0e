// Loads the DLL the way a host does and checks that loading does nothing visible:
// no thread starts, no file appears, and unloading leaves the process running.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>

namespace {

int CountThreadsOfThisProcess() {
  // A thread snapshot covers the whole system whatever process id is passed, hence the owner check
  // in the loop.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry = {};
  // Thread32First fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snap);
  return count;
}

// Names of the entries of a directory, to see whether loading created any file.
std::string ListDirectory(const std::wstring& dir) {
  std::string names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    // One UTF-16 unit becomes at most three UTF-8 bytes, so the longest name still fits with its
    // terminator.
    char name[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, data.cFileName, -1, name, sizeof(name), nullptr, nullptr);
    names += name;
    names += '\n';
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

std::wstring ExeDirectory() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.find_last_of(L'\\'));
}

}  // namespace

TEST(DllLoad, LoadingStartsNoThreadCreatesNoFileAndUnloadsCleanly) {
  const std::wstring dir = ExeDirectory();
  const std::string filesBefore = ListDirectory(dir);
  // The folder may exist already, so the test compares its presence before and after instead of
  // requiring it to be absent.
  const bool testbiBefore = GetFileAttributesW(L"c:\\testbi") != INVALID_FILE_ATTRIBUTES;
  const int threadsBefore = CountThreadsOfThisProcess();
  // Stops on the -1 of a failed snapshot, which would otherwise equal a second -1 and pass as
  // unchanged.
  ASSERT_GT(threadsBefore, 0);

  HMODULE dll = LoadLibraryW(L"KestruneLumerin.dll");
  ASSERT_NE(dll, nullptr) << "LoadLibrary failed: " << GetLastError();

  EXPECT_EQ(CountThreadsOfThisProcess(), threadsBefore);
  EXPECT_EQ(ListDirectory(dir), filesBefore);
  EXPECT_EQ(GetFileAttributesW(L"c:\\testbi") != INVALID_FILE_ATTRIBUTES, testbiBefore);

  EXPECT_TRUE(FreeLibrary(dll));
  // A null handle shows that the module has really left the process; FreeLibrary also succeeds
  // when it merely lowers the reference count.
  EXPECT_EQ(GetModuleHandleW(L"KestruneLumerin.dll"), nullptr);
  // Listed again because code that runs on unload could create a file as well.
  EXPECT_EQ(ListDirectory(dir), filesBefore);
}

TEST(DllLoad, LoadsAgainAfterUnload) {
  for (int i = 0; i < 3; ++i) {
    HMODULE dll = LoadLibraryW(L"KestruneLumerin.dll");
    ASSERT_NE(dll, nullptr) << "round " << i << ": " << GetLastError();
    ASSERT_TRUE(FreeLibrary(dll));
  }
}

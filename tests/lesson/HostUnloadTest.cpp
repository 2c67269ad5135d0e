// Unloading the DLL while its host side runs the server: FreeLibrary returns within the
// transport's bounded stop, and no thread of the link runs the unloaded code afterwards.
#include <gtest/gtest.h>

#include <string>

#include "KestruneLumerin.h"
#include "tests/lesson/CommandBytes.h"
#include "tests/lesson/HostTestSupport.h"

using host_test::GrowingText;
using host_test::RawPeer;

namespace {

// The stop's bound plus room for a slow machine.
constexpr DWORD kUnloadLimitMs = 3000;

GrowingText events;
void __cdecl OnStatus(int connected) { events.Append("\nstatus " + std::to_string(connected)); }

struct Library {
  HMODULE module = nullptr;
  bool (__cdecl* runServer)() = nullptr;
  void (__cdecl* registerStatus)(ConnectionStatusCallback) = nullptr;

  bool Load() {
    module = LoadLibraryW(L"KestruneLumerin.dll");
    if (module == nullptr) return false;
    runServer = reinterpret_cast<bool(__cdecl*)()>(
        GetProcAddress(module, "IKestruneLumerin_RunServer"));
    registerStatus = reinterpret_cast<void(__cdecl*)(ConnectionStatusCallback)>(
        GetProcAddress(module, "IKestruneLumerin_RegisterConnectionStatus"));
    return runServer != nullptr && registerStatus != nullptr;
  }
  // How long FreeLibrary took, in milliseconds.
  DWORD Unload() {
    const DWORD start = GetTickCount();
    EXPECT_TRUE(FreeLibrary(module));
    module = nullptr;
    return GetTickCount() - start;
  }
};

bool HostPipeExists() {
  HANDLE pipe = CreateFileW(L"\\\\.\\Pipe\\MyNamedPipe_Server", GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_FILE_NOT_FOUND;
  CloseHandle(pipe);
  return true;
}

}  // namespace

TEST(HostUnload, WhileWaitingForAPeerReturnsInTimeAndCanLoadAgain) {
  for (int round = 0; round < 2; ++round) {
    Library library;
    ASSERT_TRUE(library.Load()) << GetLastError();
    ASSERT_TRUE(library.runServer());
    Sleep(300);  // the listening thread waits for a client, the peer-connect thread polls
    EXPECT_LT(library.Unload(), kUnloadLimitMs) << "round " << round;
    Sleep(600);  // longer than a poll: a thread left behind would now run unloaded code
    EXPECT_FALSE(HostPipeExists()) << "round " << round;
  }
}

TEST(HostUnload, WithAConnectedPeerEndsTheLinkAndReturnsInTime) {
  Library library;
  ASSERT_TRUE(library.Load()) << GetLastError();
  library.registerStatus(OnStatus);
  ASSERT_TRUE(library.runServer());

  RawPeer peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_TRUE(peer.Do("listen"));
  ASSERT_TRUE(peer.Do("open"));
  ASSERT_TRUE(peer.Do("greet"));
  ASSERT_TRUE(events.WaitFor("\nstatus 1", 3000)) << events.Text();
  ASSERT_FALSE(peer.Next("recv").empty());

  EXPECT_LT(library.Unload(), kUnloadLimitMs);
  // The host closed its end of the peer's pipe and its own pipe.
  EXPECT_TRUE(peer.lines.WaitFor("\nreaderror 109", 3000)) << peer.lines.Text();
  ASSERT_TRUE(peer.Do("greet"));
  EXPECT_TRUE(peer.lines.WaitFor("\nwriteerror", 0) || peer.lines.WaitFor("\nackerror", 0))
      << peer.lines.Text();
  Sleep(600);
  EXPECT_EQ("\nstatus 0\nstatus 1", events.Text()) << "no restart after the unload";
}

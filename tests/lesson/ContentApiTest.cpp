// The content side's exports in this process, against a host program run as a child
// process (tests/peers/HostPeer) where a host is needed. Each test runs in a process of
// its own, so the content side's process-wide state starts fresh in every one.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "KestruneLumerin.h"
#include "tests/lesson/HostTestSupport.h"
#include "tests/peers/ContentEventLog.h"
#include "tests/peers/ContentPeerProcess.h"

namespace {

ContentEventLog events;
// The first call of OnResume: when, on which thread, and a handle to see that thread end.
std::atomic<ULONGLONG> firstResumeAt{0};
std::atomic<DWORD> resumeThread{0};
std::atomic<HANDLE> resumeThreadHandle{nullptr};

// connect's pause after its start. A call that must not pause is held to less than it,
// and a pause to no less, each by a coarse clock's grain.
constexpr DWORD kConnectPauseMs = 500;
constexpr DWORD kClockGrainMs = 50;
constexpr DWORD kNoPauseMs = kConnectPauseMs - kClockGrainMs;

char kUser[] = "u";
char kOtherUser[] = "v";
char kLateUser[] = "w";

std::string Tag(void* user) { return user ? static_cast<const char*>(user) : "(null)"; }

void __cdecl OnSuspend(void* user) { events.Add("suspend|" + Tag(user)); }
void __cdecl OnResume(void* user) {
  ULONGLONG unset = 0;
  if (firstResumeAt.compare_exchange_strong(unset, GetTickCount64())) {
    resumeThread = GetCurrentThreadId();
    resumeThreadHandle = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  }
  events.Add("resume|" + Tag(user));
}
void __cdecl OnOtherResume(void* user) { events.Add("other-resume|" + Tag(user)); }
void __cdecl OnExercise(void* user, int a, const char* s1, const char* s2, int b,
                        const char* s3) {
  events.Add("exercise|" + Tag(user) + "|" + std::to_string(a) + "|" + s1 + "|" + s2 + "|" +
             std::to_string(b) + "|" + s3);
}
void __cdecl OnCheckpoint(void* user, int value) {
  events.Add("checkpoint|" + Tag(user) + "|" + std::to_string(value));
}

void RegisterAll(void* user) {
  EXPECT_EQ(1, registerOnSuspendCallback(user, OnSuspend));
  EXPECT_EQ(1, registerOnResumeCallback(user, OnResume));
  EXPECT_EQ(1, registerOnExerciseCallback(user, OnExercise));
  EXPECT_EQ(1, registerOnCheckpointCallback(user, OnCheckpoint));
}

DWORD ElapsedSince(ULONGLONG start) { return static_cast<DWORD>(GetTickCount64() - start); }

// A host program's output is one ordered stream: once this command is done, every event
// the host reported before it read the command is in its log. (The host does not know
// the command; it says so and reports it done.)
::testing::AssertionResult HostLogSettled(ContentPeerProcess& host) {
  if (host.Command("settle")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the host did not answer:\n" << host.Output();
}

// A host program with all four callbacks registered and its server running.
::testing::AssertionResult StartHost(ContentPeerProcess& host) {
  std::string error;
  if (!host.Start(L"HostPeer.exe", &error)) return ::testing::AssertionFailure() << error;
  if (!host.Command("register") || !host.Command("run") || !host.log.WaitFor("status|0", 5000) ||
      !WaitForHostPipe(5000))
    return ::testing::AssertionFailure() << "host did not start:\n" << host.Output();
  return ::testing::AssertionSuccess();
}

// Connects handle to the running host and waits until the host has seen the link.
::testing::AssertionResult Link(ContentPeerProcess& host, void* handle, int statusCount = 1) {
  if (!connect(handle, 5)) return ::testing::AssertionFailure() << "connect returned false";
  if (!host.log.WaitFor("status|1", 5000, statusCount) ||
      !host.log.WaitFor("ready", 5000, statusCount))
    return ::testing::AssertionFailure() << "host saw no link:\n" << host.log.Dump();
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ContentInitialResume, OnceSoonAfterTheFirstResumeRegistrationOnALibraryThread) {
  void* handle = createSDK();
  ASSERT_NE(handle, nullptr);
  // Most likely the poller has started and looked once by now, so that the registration
  // meets it in its wait; the test holds either way.
  Sleep(300);

  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(1, registerOnResumeCallback(kUser, OnResume));
  ASSERT_TRUE(events.WaitFor("resume|u", 10000)) << events.Dump();
  const ULONGLONG calledAt = firstResumeAt.load();
  EXPECT_LT(calledAt - start, 100u + 1000u) << "the poll runs every 100 ms";
  EXPECT_NE(resumeThread.load(), GetCurrentThreadId());

  // Neither a later registration nor time brings a second initial resume: the poller
  // ends after its one call.
  registerOnResumeCallback(kOtherUser, OnOtherResume);
  ASSERT_NE(nullptr, resumeThreadHandle.load());
  EXPECT_EQ(DWORD(WAIT_OBJECT_0), WaitForSingleObject(resumeThreadHandle.load(), 10000));
  EXPECT_EQ(1, events.Count("resume|u"));
  EXPECT_EQ(0, events.Count("other-resume|v"));
}

TEST(ContentInitialResume, ARegistrationBeforeCreateSdkIsClearedAndNeverCalled) {
  registerOnResumeCallback(kOtherUser, OnOtherResume);
  ASSERT_NE(createSDK(), nullptr);
  Sleep(500);  // five polls: time for a poller that still saw it to call it
  EXPECT_EQ(0, events.Count("other-resume|v"));

  // The poll itself runs: a registration after createSDK is called.
  registerOnResumeCallback(kUser, OnResume);
  EXPECT_TRUE(events.WaitFor("resume|u", 3000));
  EXPECT_EQ(0, events.Count("other-resume|v"));
}

TEST(ContentInitialResume, NeverAfterNotifyCloseNotEvenForANewCreateSdk) {
  // Each pause is five polls: time for a poller that ran on to call the callback.
  void* first = createSDK();
  notifyClose(first);
  registerOnResumeCallback(kUser, OnResume);
  Sleep(500);
  EXPECT_EQ(0, events.Count("resume|u"));

  ASSERT_NE(createSDK(), nullptr);
  registerOnResumeCallback(kUser, OnResume);
  Sleep(500);
  EXPECT_EQ(0, events.Count("resume|u"));
}

TEST(ContentConnect, AHandleThatIsNotTheLatestOneReturnsFalseAtOnce) {
  char notAHandle = 0;
  void* closed = createSDK();
  notifyClose(closed);
  void* replaced = createSDK();
  void* latest = createSDK();
  ASSERT_NE(replaced, latest);
  ASSERT_NE(closed, latest);

  struct Case {
    const char* name;
    void* handle;
  } const cases[] = {
      {"null", nullptr},
      {"not a handle", &notAHandle},
      {"closed", closed},
      {"replaced by a later createSDK", replaced},
  };
  for (const Case& c : cases) {
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(connect(c.handle, 0)) << c.name;
    EXPECT_LT(ElapsedSince(start), kNoPauseMs) << c.name << ": no pause";
  }
}

TEST(ContentConnect, NoHostReturnsFalseAfterItsPauseThenANewSdkLinksOnceAHostRuns) {
  void* handle = createSDK();
  ULONGLONG start = GetTickCount64();
  EXPECT_FALSE(connect(handle, 1));
  const DWORD pause = ElapsedSince(start);
  EXPECT_GE(pause, kConnectPauseMs - kClockGrainMs);
  EXPECT_LT(pause, 5000u);

  // The transport has been started once: a second connect does nothing.
  start = GetTickCount64();
  EXPECT_FALSE(connect(handle, 1));
  EXPECT_LT(ElapsedSince(start), kNoPauseMs);

  // notifyClose ends the waiting listening thread within its bound.
  start = GetTickCount64();
  notifyClose(handle);
  EXPECT_LT(ElapsedSince(start), 5000u);

  ContentPeerProcess host;
  ASSERT_TRUE(StartHost(host));
  void* again = createSDK();
  RegisterAll(kUser);
  ASSERT_TRUE(Link(host, again));
  ASSERT_TRUE(HostLogSettled(host));
  EXPECT_EQ(1, host.log.Count("ready")) << "the failed connect sent no ready";
  notifyClose(again);
  EXPECT_TRUE(host.log.WaitFor("close", 2000)) << host.log.Dump();
}

TEST(ContentLink, CheckpointArrivesBeforeConnectReturnsAndAllCallbacksShareOneUserPointer) {
  ContentPeerProcess host;
  ASSERT_TRUE(StartHost(host));
  ASSERT_TRUE(host.Command("checkpoint|7"));  // stored, sent to nobody yet

  void* handle = createSDK();
  registerOnSuspendCallback(kOtherUser, OnSuspend);
  registerOnResumeCallback(kUser, OnResume);
  registerOnCheckpointCallback(kUser, OnCheckpoint);
  ASSERT_TRUE(Link(host, handle));
  EXPECT_EQ(1, events.Count("checkpoint|u|7")) << events.Dump();

  // The host's send returns once the callback has run here.
  ASSERT_TRUE(host.Command("suspend"));
  EXPECT_EQ(1, events.Count("suspend|u")) << events.Dump();
  ASSERT_TRUE(host.Command("resume"));
  EXPECT_TRUE(events.WaitFor("resume|u", 2000, 2)) << "initial and host's resume\n"
                                                   << events.Dump();

  // A registration after connect serves the next command, with its user pointer for
  // every callback; a null callback leaves the command acknowledged and ignored.
  registerOnSuspendCallback(kLateUser, nullptr);
  ASSERT_TRUE(host.Command("suspend"));
  ASSERT_TRUE(host.Command("resume"));
  ASSERT_TRUE(host.Command("exercise|3|x|y|4|z"));
  EXPECT_EQ(0, events.Count("suspend|w"));
  EXPECT_EQ(1, events.Count("resume|w"));
  EXPECT_TRUE(events.Starting("exercise|").empty()) << "no exercise callback registered";
  notifyClose(handle);
}

// What the content side prints over a whole link: its progress lines, and one trace per
// received command, from the transport only (its dispatcher prints nothing). A clean
// close prints no error.
TEST(ContentLink, PrintsItsProgressAndTracesEachCommandOnce) {
  ContentPeerProcess host;
  ASSERT_TRUE(StartHost(host));
  ASSERT_TRUE(host.Command("checkpoint|7"));
  host_test::StdoutTap tap;
  void* handle = createSDK();
  RegisterAll(kUser);
  ASSERT_TRUE(Link(host, handle));
  ASSERT_TRUE(host.Command("exercise|3|x|yz|-4|"));
  notifyClose(handle);
  EXPECT_TRUE(host.log.WaitFor("close", 2000));
  tap.Sync();  // all this side printed is in

  const std::string checkpoint =
      "ID: 103 Number: 1\nType: 0 Length: 0\nType: 1 Length: 4 Value 7\n";
  const std::string exercise =
      "ID: 102 Number: 5\nType: 0 Length: 0\nType: 1 Length: 4 Value 3\n"
      "Type: 5 Length: 1 Value x\nType: 5 Length: 2 Value yz\nType: 1 Length: 4 Value -4\n"
      "Type: 5 Length: 0 Value \n";
  size_t from = 0;
  for (const std::string& part :
       {std::string("\nCreateFile() was successful."), std::string("\nWriteFile() was successful."),
        checkpoint, exercise}) {
    EXPECT_TRUE(tap.text.WaitFor(part, 2000, &from)) << part << "\nnot in order in:\n"
                                                     << tap.text.Text();
  }
  EXPECT_EQ(1u, tap.text.Count("\nWaiting for client connection..."));
  EXPECT_EQ(2u, tap.text.Count("ID: ")) << tap.text.Text();
  // The greeting, the ready after connect's pause, the close and "quit\n".
  EXPECT_EQ(4u, tap.text.Count("\nWriteFile() was successful.")) << tap.text.Text();
  EXPECT_EQ(0u, tap.text.Count("Error")) << tap.text.Text();
}

TEST(ContentRelink, ASecondConnectIsRefusedAndASecondCreateSdkEndsTheLinkedTransport) {
  ContentPeerProcess host;
  ASSERT_TRUE(StartHost(host));
  void* first = createSDK();
  RegisterAll(kUser);
  ASSERT_TRUE(Link(host, first));

  // Only one transport may hold the process's link: a second start is refused and the
  // link goes on as it was.
  const ULONGLONG start = GetTickCount64();
  EXPECT_FALSE(connect(first, 0));
  EXPECT_LT(ElapsedSince(start), kNoPauseMs) << "no pause";
  ASSERT_TRUE(host.Command("suspend"));
  EXPECT_EQ(1, events.Count("suspend|u"));

  // A new createSDK ends the old link (the host listens again, without a close) and
  // clears the registrations; the new handle links up.
  void* second = createSDK();
  EXPECT_NE(first, second);
  EXPECT_TRUE(host.log.WaitFor("status|0", 5000, 2)) << host.log.Dump();
  EXPECT_EQ(0, host.log.Count("close"));
  ASSERT_TRUE(WaitForHostPipe(5000));
  registerOnSuspendCallback(kOtherUser, OnSuspend);
  ASSERT_TRUE(Link(host, second, 2));
  ASSERT_TRUE(host.Command("suspend"));
  EXPECT_EQ(1, events.Count("suspend|v"));
  EXPECT_EQ(1, events.Count("suspend|u"));
  notifyClose(second);
  EXPECT_TRUE(host.log.WaitFor("close", 2000));
}

TEST(ContentClose, TheSecondCloseAndEverySendAfterCloseDoNothing) {
  ContentPeerProcess host;
  ASSERT_TRUE(StartHost(host));
  void* handle = createSDK();
  RegisterAll(kUser);
  ASSERT_TRUE(Link(host, handle));

  // The host's events reach this test through its output pipe, hence the short waits.
  answerExcercise(handle, 3, "abc");
  EXPECT_TRUE(host.log.WaitFor("answer|3|abc", 2000)) << host.log.Dump();
  notifyClose(handle);
  EXPECT_TRUE(host.log.WaitFor("close", 2000)) << host.log.Dump();
  EXPECT_TRUE(host.log.WaitFor("status|0", 5000, 2)) << "the host listens again";

  const ULONGLONG start = GetTickCount64();
  notifyClose(handle);
  answerExcercise(handle, 4, "late");
  notifyReady(handle);
  EXPECT_FALSE(connect(handle, 0));
  EXPECT_LT(ElapsedSince(start), kNoPauseMs) << "connect made its pause";
  ASSERT_TRUE(HostLogSettled(host));
  EXPECT_EQ(1, host.log.Count("close"));
  EXPECT_EQ(0, host.log.Count("answer|4|late"));
  EXPECT_EQ(1, host.log.Count("ready"));
}

TEST(ContentHostGone, TheListeningThreadEndsSendsReturnAndTheProcessLinksAgain) {
  void* handle = nullptr;
  {
    ContentPeerProcess host;
    ASSERT_TRUE(StartHost(host));
    handle = createSDK();
    RegisterAll(kUser);
    ASSERT_TRUE(Link(host, handle));
    host.Kill();
  }

  // The listening thread closes this side's pipe as it ends: the name disappears.
  DWORD error = 0;
  const ULONGLONG start = GetTickCount64();
  while (ElapsedSince(start) < 5000) {
    HANDLE probe = CreateFileW(L"\\\\.\\pipe\\MyNamedPipe_Client", GENERIC_READ | GENERIC_WRITE,
                               0, nullptr, OPEN_EXISTING, 0, nullptr);
    error = GetLastError();
    if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
    if (probe == INVALID_HANDLE_VALUE && error == ERROR_FILE_NOT_FOUND) break;
    Sleep(50);
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);

  // Nobody is left to acknowledge: the sends return without waiting, and the close's
  // stop keeps its bound.
  answerExcercise(handle, 1, "nobody");
  notifyReady(handle);
  const ULONGLONG closeStart = GetTickCount64();
  notifyClose(handle);
  EXPECT_LT(ElapsedSince(closeStart), 5000u);

  ContentPeerProcess second;
  ASSERT_TRUE(StartHost(second));
  void* again = createSDK();
  RegisterAll(kOtherUser);
  ASSERT_TRUE(Link(second, again));
  ASSERT_TRUE(second.Command("suspend"));
  EXPECT_EQ(1, events.Count("suspend|v"));
  notifyClose(again);
}

namespace {
std::atomic<void*> crossingHandle{nullptr};
void __cdecl AnswerFromExercise(void* user, int a, const char* s1, const char*, int,
                                const char*) {
  answerExcercise(crossingHandle, a, s1);
  events.Add("answer-from-exercise-returned");
}
}  // namespace

TEST(ContentCrossing, CallbacksOfBothSidesSendingToEachOtherHangNeitherProcess) {
  ContentPeerProcess host;
  ASSERT_TRUE(StartHost(host));
  ASSERT_TRUE(host.Command("suspend-on-answer"));
  void* handle = createSDK();
  crossingHandle = handle;
  RegisterAll(kUser);
  registerOnExerciseCallback(kUser, AnswerFromExercise);
  ASSERT_TRUE(Link(host, handle));

  // The host's exercise waits for this side's callback, which answers; the host's
  // answer callback sends a suspend back while this side's listening thread is busy.
  ASSERT_TRUE(host.Command("exercise|6|crossing|b|7|c", 60000)) << host.log.Dump();
  EXPECT_TRUE(events.WaitFor("answer-from-exercise-returned", 10000));
  EXPECT_TRUE(host.log.WaitFor("suspend-from-answer-returned", 10000)) << host.log.Dump();
  EXPECT_TRUE(host.log.WaitFor("answer|6|crossing", 2000));

  // Both processes go on: the host still takes commands and this side still closes.
  EXPECT_TRUE(host.Command("checkpoint|1"));
  const ULONGLONG start = GetTickCount64();
  notifyClose(handle);
  EXPECT_LT(ElapsedSince(start), 10000u);
}

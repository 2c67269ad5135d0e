// The host side of the lesson link against a raw content peer in a second process:
// what travels on the two pipes, in which order, and what the host prints and calls.
// Each test runs in a process of its own, since the host object is one per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "KestruneLumerin.h"
#include "common/LibraryThread.h"
#include "lesson/LinkTexts.h"
#include "tests/lesson/CommandBytes.h"
#include "tests/lesson/HostTestSupport.h"

using namespace command_bytes;
using host_test::GrowingText;
using host_test::PipeExists;
using host_test::RawPeer;
using host_test::StdoutTap;

namespace {

// What the host program's callbacks saw, one "\n"-led line each.
GrowingText events;
// When the first status 1 was reported.
std::atomic<DWORD> firstStatusOneAt{0};
// The host's listening thread, as the ready callback found it.
std::atomic<HANDLE> listeningThread{nullptr};

void __cdecl OnStatus(int connected) {
  DWORD unset = 0;
  if (connected == 1) firstStatusOneAt.compare_exchange_strong(unset, GetTickCount());
  events.Append("\nstatus " + std::to_string(connected));
}
void __cdecl OnReady() { events.Append("\nready"); }
// Keeps a handle to the thread it runs on, the listening thread, to see it end.
void __cdecl OnReadyNotingTheThread() {
  HANDLE self = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  HANDLE none = nullptr;
  if (!listeningThread.compare_exchange_strong(none, self) && self) CloseHandle(self);
  events.Append("\nready");
}
void __cdecl OnClose() { events.Append("\nclose"); }
void __cdecl OnCloseLate() { events.Append("\nclose-late"); }
void __cdecl OnAnswer(int value, const char* text) {
  events.Append("\nanswer " + std::to_string(value) + " [" + text + "]");
}

std::string PlainHex(const std::string& bytes) {
  std::string out = Hex(bytes);
  out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
  return out;
}

std::string Checkpoint(int value) { return Header(103, 1) + IntItem(value); }
std::string AnswerBytes(int value, const std::string& text) {
  return Header(2, 2) + IntItem(value) + TextItem(text);
}
const std::string kAckHex = PlainHex(std::string("Message received successfully", 30));

DWORD Millis(DWORD since) { return GetTickCount() - since; }

// The peer-connect thread's poll.
constexpr int kPollIntervalMs = 200;

// Holds the C runtime's lock on standard output: every other thread stops at its next
// line until the hold ends, while the holding thread prints on.
class StdoutHold {
 public:
  StdoutHold() { _lock_file(stdout); }
  ~StdoutHold() { _unlock_file(stdout); }
  StdoutHold(const StdoutHold&) = delete;
  StdoutHold& operator=(const StdoutHold&) = delete;
};

// Waits until at most count of the library's threads are running.
bool WaitForLibraryThreads(int count, DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  while (library_threads::LiveCount() > count) {
    if (GetTickCount64() - start > timeoutMs) return false;
    Sleep(10);
  }
  return true;
}

// Starts a raw peer and links it: its pipe, the host's pipe, the greeting.
void Link(RawPeer& peer) {
  ASSERT_TRUE(peer.Start());
  ASSERT_TRUE(peer.Do("listen"));
  ASSERT_TRUE(peer.Do("open"));
  ASSERT_EQ("opened", peer.Next("open"));
  ASSERT_TRUE(peer.Do("greet"));
  ASSERT_EQ("ack 30 " + kAckHex, peer.Next("ack"));
}

// Links a raw peer and waits until the host has opened its pipe and re-sent the checkpoint.
void LinkUp(RawPeer& peer) {
  ASSERT_NO_FATAL_FAILURE(Link(peer));
  ASSERT_TRUE(events.WaitFor("\nstatus 1", 3000)) << events.Text();
  ASSERT_FALSE(peer.Next("recv").empty());
}

// The line starting with prefix has been printed, with the system's error code behind it.
::testing::AssertionResult PrintedWithErrorCode(GrowingText& text, const std::string& prefix) {
  size_t from = 0;
  if (!text.WaitFor(prefix, 10000, &from))
    return ::testing::AssertionFailure() << "no " << prefix << " in:\n" << text.Text();
  const std::string rest = text.Text().substr(from);
  if (rest.empty() || rest[0] < '1' || rest[0] > '9')
    return ::testing::AssertionFailure() << "no error code behind " << prefix << rest;
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(HostProtocol, GreetingOpensTheContentPipeAndSendsCheckpointZero) {
  StdoutTap tap;
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_OnCheckPoint(7);  // before the server runs: not stored
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  EXPECT_EQ("\nstatus 0", events.Text()) << "status 0 is reported before RunServer returns";

  RawPeer peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_TRUE(peer.Do("listen"));
  ASSERT_TRUE(peer.Do("open"));
  ASSERT_TRUE(peer.Do("greet"));
  EXPECT_EQ("ack 30 " + kAckHex, peer.Next("ack"));
  // The host has read the greeting by now; its report may even have come already.
  const DWORD acknowledged = GetTickCount();
  ASSERT_TRUE(events.WaitFor("\nstatus 1", 10000));
  EXPECT_LT(int(firstStatusOneAt.load() - acknowledged), kPollIntervalMs + 1000)
      << "the host polls for the first message every 200 ms";
  EXPECT_EQ("recv " + PlainHex(Checkpoint(0)), peer.Next("recv"));

  ASSERT_TRUE(tap.text.WaitFor("\nWriteFile() was successful.", 3000));
  const std::string out = tap.text.Text();
  EXPECT_EQ(0u, out.find("\nRegister Connection status success!\n\ninit false"
                         "\npeerConnected, false\n"))
      << out;
  for (const char* line : {"\npeerConnected, false\n", "\nWaiting for client connection...",
                           "\nCreateFile() was successful.", "\npeerConnected, true\n"}) {
    EXPECT_NE(std::string::npos, out.find(line)) << line << " missing from:\n" << out;
  }
  EXPECT_EQ(std::string::npos, out.find("ID: ")) << "the greeting is not a command:\n" << out;
}

// The impersonation level that a pipe server gets from a client that opened its pipe
// with these flags, measured on a pipe of this process.
int LevelGrantedFor(DWORD flags) {
  const wchar_t name[] = L"\\\\.\\pipe\\lumerin_host_sqos_probe";
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_WAIT, 1,
                                   64, 64, 0, nullptr);
  HANDLE client =
      CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  ConnectNamedPipe(server, nullptr);
  DWORD n = 0;
  char byte = 'x';
  WriteFile(client, &byte, 1, &n, nullptr);
  ReadFile(server, &byte, 1, &n, nullptr);
  int level = -1;
  if (ImpersonateNamedPipeClient(server)) {
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      SECURITY_IMPERSONATION_LEVEL value;
      if (GetTokenInformation(token, TokenImpersonationLevel, &value, sizeof(value), &n)) {
        level = int(value);
      }
      CloseHandle(token);
    }
    RevertToSelf();
  }
  CloseHandle(client);
  CloseHandle(server);
  return level;
}

TEST(HostProtocol, ContentPipeIsOpenedForIdentificationOnly) {
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  RawPeer peer;
  Link(peer);
  const std::string level = peer.Next("impersonation");
  if (LevelGrantedFor(SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS) != SecurityAnonymous) {
    GTEST_SKIP() << "this platform ignores the client's quality of service on pipes (an "
                    "anonymous open still grants level "
                 << LevelGrantedFor(SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS)
                 << "); the host's open reported: " << level;
  }
  EXPECT_EQ("impersonation " + std::to_string(int(SecurityIdentification)), level);
}

TEST(HostProtocol, CheckpointStoredWhileRunningReachesAPeerThatConnectsLater) {
  StdoutTap tap;
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  IKestruneLumerin_OnCheckPoint(7);
  IKestruneLumerin_OnSuspend();
  IKestruneLumerin_OnExercise(1, "a", "b", 2, "c");
  EXPECT_EQ(std::string::npos, tap.PrintedSince(0).find("WriteFile")) << "nothing was written";

  RawPeer peer;
  Link(peer);
  ASSERT_TRUE(events.WaitFor("\nstatus 1", 3000));
  EXPECT_EQ("recv " + PlainHex(Checkpoint(7)), peer.Next("recv"));
  IKestruneLumerin_OnResume();
  EXPECT_EQ("recv " + PlainHex(Header(101, 0)), peer.Next("recv"))
      << "the suspend and the exercise were dropped, not kept for later";
}

TEST(HostProtocol, CommandsArriveByteExactAndReturnOnlyAfterTheAcknowledgement) {
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  RawPeer peer;
  Link(peer);
  ASSERT_FALSE(peer.Next("recv").empty());  // the checkpoint re-sent on connection
  ASSERT_TRUE(peer.Do("ackdelay 300"));

  struct Case {
    const char* name;
    void (*send)();
    std::string bytes;
  };
  const Case cases[] = {
      {"suspend", [] { IKestruneLumerin_OnSuspend(); }, Header(100, 0)},
      {"resume", [] { IKestruneLumerin_OnResume(); }, Header(101, 0)},
      {"exercise", [] { IKestruneLumerin_OnExercise(5, "ab", "", -2, "xyz"); },
       Header(102, 5) + IntItem(5) + TextItem("ab") + TextItem("") + IntItem(-2) +
           TextItem("xyz")},
      {"checkpoint", [] { IKestruneLumerin_OnCheckPoint(9); }, Checkpoint(9)},
  };
  for (const Case& c : cases) {
    const DWORD start = GetTickCount();
    c.send();
    EXPECT_GE(Millis(start), 280u) << c.name << " returned before the acknowledgement";
    EXPECT_EQ("recv " + PlainHex(c.bytes), peer.Next("recv", 3000)) << c.name;
  }
}

TEST(HostProtocol, NotificationsReachTheCallbacksRegisteredBeforeRunServer) {
  StdoutTap tap;
  IKestruneLumerin_RegisterOnReady(OnReady);
  IKestruneLumerin_RegisterOnClose(OnClose);
  IKestruneLumerin_RegisterOnReceiveAnswer(OnAnswer);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  IKestruneLumerin_RegisterOnClose(OnCloseLate);
  EXPECT_TRUE(tap.text.WaitForCount("\nRegister onClose success!\n", 2, 2000));

  RawPeer peer;
  Link(peer);
  size_t from = tap.text.Text().size();
  for (const std::string& bytes : {Header(0, 0), AnswerBytes(3, "abc"), AnswerBytes(-4, ""),
                                   Header(1, 0), Header(101, 0)}) {
    ASSERT_TRUE(peer.Do("send " + PlainHex(bytes)));
    EXPECT_EQ("ack 30 " + kAckHex, peer.Next("ack"));
  }
  EXPECT_EQ("\nready\nanswer 3 [abc]\nanswer -4 []\nclose", events.Text());

  // The transport's trace, then the dispatcher's two header lines, then the handler.
  const char* expected[] = {
      "ID: 0 Number: 0\nType: 0 Length: 0\nID: 0 Number: 0\nType: 0 Length: 0\n"
      "\nnotifyReady\n",
      "ID: 2 Number: 2\nType: 0 Length: 0\nType: 1 Length: 4 Value 3\n"
      "Type: 5 Length: 3 Value abc\nID: 2 Number: 2\nType: 0 Length: 0\n"
      "\nanswerExcercise....3 abc\n",
      "Type: 5 Length: 0 Value \nID: 2 Number: 2\nType: 0 Length: 0\n"
      "\nanswerExcercise....-4 \n",
      "ID: 1 Number: 0\nType: 0 Length: 0\nID: 1 Number: 0\nType: 0 Length: 0\n"
      "\nnotifyClose\n",
      "ID: 101 Number: 0\nType: 0 Length: 0\nID: 101 Number: 0\nType: 0 Length: 0\n",
  };
  for (const char* text : expected) {
    EXPECT_TRUE(tap.text.WaitFor(text, 2000, &from)) << text << "\nnot in order in:\n"
                                                     << tap.text.Text();
  }
}

TEST(HostProtocol, QuitIsEchoedThenTheHostListensAgainForASecondPeer) {
  StdoutTap tap;
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  IKestruneLumerin_OnCheckPoint(4);
  {
    RawPeer first;
    Link(first);
    ASSERT_TRUE(events.WaitFor("\nstatus 1", 3000));
    ASSERT_FALSE(first.Next("recv").empty());
    ASSERT_TRUE(first.Do("quit"));
    // The echo reaches the peer, and is acknowledged by it, before the host acknowledges.
    EXPECT_EQ("recv " + PlainHex("quit\n"), first.Next("recv"));
    EXPECT_EQ("ack 30 " + kAckHex, first.Next("ack"));
    // The host then closes its end of the peer's pipe (reported in either order).
    EXPECT_TRUE(first.lines.WaitFor("\nreaderror 109", 3000)) << first.lines.Text();
    ASSERT_TRUE(events.WaitFor("\nstatus 1\nstatus 0", 3000)) << events.Text();
    first.Do("exit");
  }
  EXPECT_TRUE(tap.text.WaitForCount("\nWaiting for client connection...", 2, 3000));

  RawPeer second;
  Link(second);
  ASSERT_TRUE(events.WaitFor("\nstatus 0\nstatus 1", 3000)) << events.Text();
  EXPECT_EQ("recv " + PlainHex(Checkpoint(4)), second.Next("recv"));
}

TEST(HostProtocol, PeerThatDiesWithoutQuitRestartsTheListenerWithoutClose) {
  StdoutTap tap;
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_RegisterOnClose(OnClose);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  {
    RawPeer first;
    Link(first);
    ASSERT_TRUE(events.WaitFor("\nstatus 1", 3000));
    first.Send("die");
    ASSERT_TRUE(first.WaitExit(5000));
  }
  EXPECT_TRUE(tap.text.WaitFor("\nError occurred while reading from the client: 109", 3000));
  ASSERT_TRUE(events.WaitFor("\nstatus 1\nstatus 0", 3000)) << events.Text();

  RawPeer second;
  Link(second);
  EXPECT_TRUE(events.WaitFor("\nstatus 0\nstatus 1", 3000)) << events.Text();
  EXPECT_EQ(0u, events.Count("close"));
}

TEST(HostProtocol, PeerThatDiesBeforeSpeakingLeavesTwoPollersOfWhichOneLinks) {
  StdoutTap tap;
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  {
    RawPeer silent;
    ASSERT_TRUE(silent.Start());
    ASSERT_TRUE(silent.Do("open"));
    silent.Send("die");
    ASSERT_TRUE(silent.WaitExit(5000));
  }
  ASSERT_TRUE(events.WaitFor("\nstatus 0\nstatus 0", 3000)) << events.Text();

  RawPeer peer;
  Link(peer);
  EXPECT_EQ("recv " + PlainHex(Checkpoint(0)), peer.Next("recv"));
  // The poller that finds the content application's one pipe instance taken says so, as
  // its last act.
  EXPECT_TRUE(tap.text.WaitFor("\nError occurred while connecting to the server: ", 3000));
  ASSERT_TRUE(peer.Do("send " + PlainHex(Header(0, 0))));
  EXPECT_EQ("ack 30 " + kAckHex, peer.Next("ack")) << "the link still works";
  IKestruneLumerin_OnSuspend();
  EXPECT_EQ("recv " + PlainHex(Header(100, 0)), peer.Next("recv"));
  EXPECT_EQ("\nstatus 0\nstatus 0\nstatus 1", events.Text());
}

// A message the host's listening thread cannot take ends it: it prints its read error,
// closes its own pipe and ends without a restart. The content application's pipe stays
// open, so the host's commands still reach it.
struct UnreadableCase {
  const char* name;
  const char* command;  // what the raw peer sends; its write may not return
  const char* error;    // what the host prints
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class HostUnreadableMessage : public testing::TestWithParam<UnreadableCase> {};

TEST_P(HostUnreadableMessage, EndsListeningWithoutRestart) {
  const UnreadableCase& c = GetParam();
  StdoutTap tap;
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_RegisterOnReady(OnReadyNotingTheThread);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  RawPeer peer;
  LinkUp(peer);
  ASSERT_TRUE(peer.Do("send " + PlainHex(Header(0, 0))));
  ASSERT_NE(nullptr, listeningThread.load());

  peer.Send(c.command);
  EXPECT_TRUE(tap.text.WaitFor(c.error, 10000)) << tap.text.Text();
  // A restart starts from the ending thread, before it has ended.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(listeningThread.load(), 10000));
  EXPECT_EQ("\nstatus 0\nstatus 1\nready", events.Text()) << "no restart";
  EXPECT_EQ(1u, tap.text.Count("\nWaiting for client connection..."));
  EXPECT_FALSE(PipeExists(link_texts::kHostPipeName)) << "the host's pipe is closed";

  IKestruneLumerin_OnSuspend();
  EXPECT_EQ("recv " + PlainHex(Header(100, 0)), peer.Next("recv"));
}

const UnreadableCase kUnreadableCases[] = {
    // The host reads the first 1024 bytes and leaves the rest unread.
    {"over_the_limit", "big 1100", "\nError occurred while reading from the client: 234"},
    // A read that succeeds with no bytes has no error code of its own.
    {"zero_bytes", "send ", "\nError occurred while reading from the client: 0"},
};

INSTANTIATE_TEST_SUITE_P(HostProtocol, HostUnreadableMessage, testing::ValuesIn(kUnreadableCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The content application hangs up on the host's pipe while the host handles its
// message, so the acknowledgement cannot be written.
HANDLE readyEntered = nullptr;
HANDLE readyRelease = nullptr;
void __cdecl OnReadyHeldUntilReleased() {
  OnReadyNotingTheThread();
  SetEvent(readyEntered);
  WaitForSingleObject(readyRelease, 10000);
}

TEST(HostProtocol, AcknowledgementNotWrittenEndsListeningWithoutRestart) {
  StdoutTap tap;
  readyEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  readyRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_RegisterOnReady(OnReadyHeldUntilReleased);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  RawPeer peer;
  LinkUp(peer);

  ASSERT_TRUE(peer.Do("write " + PlainHex(Header(0, 0))));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(readyEntered, 10000));
  ASSERT_TRUE(peer.Do("hangup"));
  SetEvent(readyRelease);

  ASSERT_TRUE(PrintedWithErrorCode(tap.text, "\nError occurred while writing to the client: "));
  // A restart starts from the ending thread, before it has ended.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(listeningThread.load(), 10000));
  EXPECT_EQ("\nstatus 0\nstatus 1\nready", events.Text()) << "no restart";
  EXPECT_EQ(1u, tap.text.Count("\nWaiting for client connection..."));

  // The content application's pipe stays open on this path.
  IKestruneLumerin_OnSuspend();
  EXPECT_EQ("recv " + PlainHex(Header(100, 0)), peer.Next("recv"));
}

TEST(HostProtocol, AcknowledgementOfQuitNotWrittenRestartsTheListener) {
  StdoutTap tap;
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  IKestruneLumerin_OnCheckPoint(4);
  RawPeer peer;
  LinkUp(peer);

  // The peer hangs up on the host's pipe once the echo arrives, before acknowledging it.
  ASSERT_TRUE(peer.Do("hangup echo"));
  ASSERT_TRUE(peer.Do("write " + PlainHex("quit\n")));
  EXPECT_EQ("recv " + PlainHex("quit\n"), peer.Next("recv"));
  ASSERT_FALSE(peer.Next("hungup").empty());
  ASSERT_TRUE(PrintedWithErrorCode(tap.text, "\nError occurred while writing to the client: "));

  ASSERT_TRUE(events.WaitFor("\nstatus 1\nstatus 0", 10000)) << events.Text();
  EXPECT_TRUE(tap.text.WaitForCount("\nWaiting for client connection...", 2, 10000));
  // The restart re-sends the last checkpoint: the content application's pipe stayed open.
  EXPECT_EQ("recv " + PlainHex(Checkpoint(4)), peer.Next("recv"));
}

TEST(HostProtocol, FailedWaitForAClientEndsListeningWithoutRestart) {
  StdoutTap tap;
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  int running = 0;
  {
    // The listening thread stops at its line before the wait; meanwhile a client comes
    // and goes, and the wait then fails.
    StdoutHold hold;
    ASSERT_TRUE(IKestruneLumerin_RunServer());
    running = library_threads::LiveCount();
    HANDLE client = INVALID_HANDLE_VALUE;
    for (const ULONGLONG start = GetTickCount64(); GetTickCount64() - start < 10000; Sleep(10)) {
      client = CreateFileW(link_texts::kHostPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
      if (client != INVALID_HANDLE_VALUE) break;
    }
    ASSERT_NE(INVALID_HANDLE_VALUE, client) << GetLastError();
    CloseHandle(client);
  }
  ASSERT_TRUE(PrintedWithErrorCode(tap.text, "\nError occurred while connecting to the client: "));
  // A restart would start two threads before the ending one has left.
  ASSERT_TRUE(WaitForLibraryThreads(running - 1, 10000)) << library_threads::LiveCount();
  EXPECT_EQ("\nstatus 0", events.Text()) << "no restart";
  EXPECT_EQ(1u, tap.text.Count("\nWaiting for client connection..."));
  EXPECT_FALSE(PipeExists(link_texts::kHostPipeName)) << "the host's pipe is closed";
}

TEST(HostProtocol, PipeNameHeldByAnotherServerEndsListeningWithoutRestart) {
  StdoutTap tap;
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  // One instance at most, already taken: the host cannot add its own.
  HANDLE squatter = CreateNamedPipeW(L"\\\\.\\Pipe\\MyNamedPipe_Server", PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, squatter) << GetLastError();
  int running = 0;
  {
    StdoutHold hold;  // the listening thread cannot finish before it has been counted
    ASSERT_TRUE(IKestruneLumerin_RunServer());
    running = library_threads::LiveCount();
  }
  ASSERT_TRUE(PrintedWithErrorCode(tap.text, "\nError occurred while creating the pipe: "));
  // A restart would start two threads before the ending one has left.
  ASSERT_TRUE(WaitForLibraryThreads(running - 1, 10000)) << library_threads::LiveCount();
  EXPECT_EQ(0u, tap.text.Count("\nWaiting for client connection...")) << tap.text.Text();
  EXPECT_EQ("\nstatus 0", events.Text()) << "no restart";
  CloseHandle(squatter);
}

TEST(HostProtocol, CallbacksOnBothSidesThatSendToEachOtherDoNotWaitOnEachOther) {
  // The host's answer callback sends a checkpoint while the peer, still handling the
  // host's checkpoint, waits for the acknowledgement of that answer.
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_RegisterOnReceiveAnswer(
      [](int value, const char*) { IKestruneLumerin_OnCheckPoint(value + 1); });
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  RawPeer peer;
  Link(peer);
  ASSERT_FALSE(peer.Next("recv").empty());
  ASSERT_TRUE(peer.Do("nested " + PlainHex(AnswerBytes(1, "x"))));

  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread sender([done] {
    IKestruneLumerin_OnCheckPoint(1);
    SetEvent(done);
  });
  const bool returned = WaitForSingleObject(done, 5000) == WAIT_OBJECT_0;
  EXPECT_TRUE(returned) << "the two sends wait on each other";
  if (returned) {
    sender.join();
  } else {
    sender.detach();
  }
  EXPECT_EQ("recv " + PlainHex(Checkpoint(1)), peer.Next("recv", 3000));
  EXPECT_EQ("ack 30 " + kAckHex, peer.Next("ack", 3000)) << "the answer was acknowledged";
  EXPECT_EQ("recv " + PlainHex(Checkpoint(2)), peer.Next("recv", 3000));
  CloseHandle(done);
}

// A content application whose pipe goes away under the host's send: the send prints the
// matching "server" error, and every later send returns at once without writing, until
// the content application's pipe is opened again.
struct BrokenSendCase {
  const char* name;
  const char* drop;         // how the raw peer drops its pipe
  bool dropOnCue;           // the drop waits until the first send has returned
  int sendsToBreak;         // host commands until one meets the dropped pipe
  const char* errorPrefix;  // the line the host prints for it
};

void PrintTo(const BrokenSendCase& c, std::ostream* os) { *os << c.name; }

class HostBrokenSend : public testing::TestWithParam<BrokenSendCase> {};

TEST_P(HostBrokenSend, PrintsTheServerErrorAndLaterSendsReturnAtOnce) {
  const BrokenSendCase& c = GetParam();
  StdoutTap tap;
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  RawPeer peer;
  LinkUp(peer);

  ASSERT_TRUE(peer.Do(std::string("drop ") + c.drop));
  for (int i = 0; i < c.sendsToBreak; ++i) {
    IKestruneLumerin_OnSuspend();
    if (i == 0) {
      if (c.dropOnCue) ASSERT_TRUE(peer.Do("drop now"));
      ASSERT_FALSE(peer.Next("dropped", 3000).empty()) << peer.lines.Text();
    }
  }
  ASSERT_TRUE(PrintedWithErrorCode(tap.text, c.errorPrefix));

  // The failed send has closed the peer's pipe before it returned.
  const size_t before = tap.Sync();
  IKestruneLumerin_OnSuspend();
  IKestruneLumerin_OnExercise(1, "a", "b", 2, "c");
  IKestruneLumerin_OnCheckPoint(3);
  EXPECT_EQ("", tap.PrintedSince(before))
      << "nothing written, nothing printed";
  EXPECT_EQ("\nstatus 0\nstatus 1", events.Text()) << "the host's own pipe is still served";
}

const BrokenSendCase kBrokenSendCases[] = {
    {"acknowledgement_not_read", "ack", false, 1,
     "\nError occurred while reading from the server: "},
    {"write_failed", "after", true, 2, "\nError occurred while writing to the server: "},
};

INSTANTIATE_TEST_SUITE_P(HostProtocol, HostBrokenSend, testing::ValuesIn(kBrokenSendCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The lesson link under load: this process is the host (the DLL's host exports), a
// ContentPeer process the content application. Sends from several threads at once on
// both sides, a program thread sending the moment the link comes up, relinking round
// after round, callbacks of both sides sending to each other, and many sends from one
// callback. The relinking and the crossing callbacks run both on an idle machine and with
// every core kept busy by this test.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "KestruneLumerin.h"
#include "tests/peers/ContentEventLog.h"
#include "tests/peers/ContentPeerProcess.h"

namespace {

ContentEventLog hostLog;
HANDLE statusUp = CreateEventW(nullptr, FALSE, FALSE, nullptr);
// Set by a test: the answer callback sends this many checkpoints, 2000 + k, from inside.
std::atomic<int> checkpointsPerAnswer{0};

void __cdecl OnStatus(int connected) {
  hostLog.Add("status|" + std::to_string(connected));
  if (connected) SetEvent(statusUp);
}
void __cdecl OnReady() { hostLog.Add("ready"); }
void __cdecl OnClose() { hostLog.Add("close"); }
void __cdecl OnAnswer(int value, const char* text) {
  hostLog.Add("answer|" + std::to_string(value) + "|" + text);
  const int burst = checkpointsPerAnswer.load();
  for (int k = 0; k < burst; ++k) IKestruneLumerin_OnCheckPoint(2000 + k);
  // A crossing send: answered checkpoints below 1000 come back as 1000 + value.
  if (burst == 0 && std::string(text) == "cb") IKestruneLumerin_OnCheckPoint(1000 + value);
}

void StartHost() {
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_RegisterOnReady(OnReady);
  IKestruneLumerin_RegisterOnClose(OnClose);
  IKestruneLumerin_RegisterOnReceiveAnswer(OnAnswer);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  ASSERT_TRUE(WaitForHostPipe(10000));
}

// Keeps every core busy while it lives; the threads end with it.
class BusyCores {
 public:
  explicit BusyCores(bool on) {
    if (!on) return;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    for (DWORD i = 0; i < info.dwNumberOfProcessors; ++i)
      threads_.push_back(CreateThread(nullptr, 0, Spin, &stop_, 0, nullptr));
  }
  ~BusyCores() {
    stop_ = true;
    if (!threads_.empty())
      WaitForMultipleObjects(DWORD(threads_.size()), threads_.data(), TRUE, 10000);
    for (HANDLE h : threads_) CloseHandle(h);
  }

 private:
  static DWORD WINAPI Spin(void* stop) {
    volatile unsigned long n = 0;
    while (!static_cast<std::atomic<bool>*>(stop)->load()) ++n;
    return 0;
  }
  std::atomic<bool> stop_{false};
  std::vector<HANDLE> threads_;
};

// The values of the events that start with prefix, in arrival order.
std::vector<int> Values(const std::vector<std::string>& events, const std::string& prefix) {
  std::vector<int> values;
  for (const std::string& e : events) {
    if (e.rfind(prefix, 0) == 0) values.push_back(std::atoi(e.c_str() + prefix.size()));
  }
  return values;
}

// Of values, those in [first, first + count), which must be exactly first... in order.
::testing::AssertionResult AllInOrder(const std::vector<int>& values, int first, int count) {
  std::vector<int> mine;
  for (int v : values) {
    if (v >= first && v < first + count) mine.push_back(v);
  }
  if (int(mine.size()) != count)
    return ::testing::AssertionFailure() << mine.size() << " of " << count << " from " << first;
  for (int i = 0; i < count; ++i) {
    if (mine[i] != first + i)
      return ::testing::AssertionFailure() << "position " << i << " holds " << mine[i];
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StartContent(ContentPeerProcess& content) {
  std::string error;
  if (!content.Start(L"ContentPeer.exe", &error)) return ::testing::AssertionFailure() << error;
  return ::testing::AssertionSuccess();
}

// One link: createSDK, the callbacks, connect; true once both sides saw it.
::testing::AssertionResult Link(ContentPeerProcess& content, int round) {
  if (!content.Command("create") || !content.Command("register|u") ||
      !content.Command("connect|0", 20000))
    return ::testing::AssertionFailure() << "commands failed in round " << round;
  if (!content.log.WaitFor("connect|1", 0, round + 1))
    return ::testing::AssertionFailure() << "connect returned false in round " << round << "\n"
                                         << content.Output();
  return ::testing::AssertionSuccess();
}

// The host's server, a content peer given its first command (if any) and linked, and the
// host's status 1.
::testing::AssertionResult StartLinked(ContentPeerProcess& content, const char* first = nullptr) {
  StartHost();
  if (::testing::Test::HasFatalFailure()) return ::testing::AssertionFailure() << "no host";
  ::testing::AssertionResult started = StartContent(content);
  if (!started) return started;
  if (first != nullptr && !content.Command(first))
    return ::testing::AssertionFailure() << first << " failed";
  ::testing::AssertionResult linked = Link(content, 0);
  if (!linked) return linked;
  if (!hostLog.WaitFor("status|1", 10000))
    return ::testing::AssertionFailure() << "no status 1\n" << hostLog.Dump();
  return ::testing::AssertionSuccess();
}

struct CheckpointRun {
  int first;
  int count;
};

DWORD WINAPI SendCheckpoints(void* parameter) {
  const CheckpointRun* run = static_cast<const CheckpointRun*>(parameter);
  for (int i = 0; i < run->count; ++i) IKestruneLumerin_OnCheckPoint(run->first + i);
  return 0;
}

constexpr DWORD kSendsDoneMs = 60000;  // for 400 acknowledged sends on a loaded machine

}  // namespace

TEST(LinkStress, SendsFromTwoThreadsOnEachSideAllReturnAndArriveInOrder) {
  ContentPeerProcess content;
  ASSERT_TRUE(StartLinked(content));

  constexpr int kCount = 200;
  ASSERT_TRUE(content.Send("answers|2|" + std::to_string(kCount)));
  CheckpointRun runs[2] = {{10000, kCount}, {20000, kCount}};
  HANDLE threads[2];
  for (int t = 0; t < 2; ++t) threads[t] = CreateThread(nullptr, 0, SendCheckpoints, &runs[t], 0, nullptr);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, threads, TRUE, kSendsDoneMs))
      << "a host send never returned";
  for (HANDLE h : threads) CloseHandle(h);
  EXPECT_TRUE(content.log.WaitFor("answers-done", kSendsDoneMs)) << "a content send never returned";

  // Every send returned after its own message's callback: nothing is missing or extra.
  const std::vector<int> checkpoints = Values(content.log.Events(), "checkpoint|u|");
  EXPECT_TRUE(AllInOrder(checkpoints, 10000, kCount));
  EXPECT_TRUE(AllInOrder(checkpoints, 20000, kCount));
  const std::vector<int> answers = Values(hostLog.Events(), "answer|");
  EXPECT_TRUE(AllInOrder(answers, 1000, kCount));
  EXPECT_TRUE(AllInOrder(answers, 2000, kCount));
  EXPECT_EQ(size_t(2 * kCount), answers.size());
  ASSERT_TRUE(content.Command("close", 20000));
}

TEST(LinkStress, TwoHundredSendsFromOneCallbackArriveInOrderWithoutAThreadEach) {
  ContentPeerProcess content;
  ASSERT_TRUE(StartLinked(content));

  // One send from a callback first: the link's sender exists from then on.
  checkpointsPerAnswer = 1;
  ASSERT_TRUE(content.Command("answer|1|warm"));
  ASSERT_TRUE(content.log.WaitFor("checkpoint|u|2000", 10000));
  const DWORD handlesBefore = [] {
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return n;
  }();

  constexpr int kCount = 200;
  checkpointsPerAnswer = kCount;
  ASSERT_TRUE(content.Command("answer|2|burst"));  // returns once the callback has queued all
  ASSERT_TRUE(content.log.WaitFor("checkpoint|u|" + std::to_string(2000 + kCount - 1), kSendsDoneMs))
      << content.log.Dump();
  std::vector<int> burst = Values(content.log.Events(), "checkpoint|u|");
  burst.erase(burst.begin(), burst.begin() + (std::find(burst.begin(), burst.end(), 2000) - burst.begin()) + 1);
  EXPECT_TRUE(AllInOrder(burst, 2000, kCount));

  DWORD handlesAfter = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
  EXPECT_EQ(handlesBefore, handlesAfter) << "a handle per send, or one left behind";
  checkpointsPerAnswer = 0;
  ASSERT_TRUE(content.Command("close", 20000));
}

class LinkUnderLoad : public testing::TestWithParam<bool> {};

// Round after round the content application links, the host program sends from a thread
// of its own the moment status 1 arrives (racing the library's own checkpoint re-send),
// and the content application closes; the host listens again each time.
TEST_P(LinkUnderLoad, RelinkRoundsAllComeUpAndTheFirstSendOfEachArrives) {
  StartHost();
  BusyCores busy(GetParam());

  constexpr int kRounds = 200;
  // A peer program lives at most 90 s: a new one takes over every so many rounds.
  constexpr int kRoundsPerPeer = 50;
  std::unique_ptr<ContentPeerProcess> peer;
  for (int round = 0; round < kRounds; ++round) {
    if (round % kRoundsPerPeer == 0) {
      peer = std::make_unique<ContentPeerProcess>();
      ASSERT_TRUE(StartContent(*peer));
    }
    ContentPeerProcess& content = *peer;
    ASSERT_TRUE(Link(content, round % kRoundsPerPeer));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(statusUp, 10000))
        << "no status 1 in round " << round << ": a half-open link\n" << hostLog.Dump();
    IKestruneLumerin_OnCheckPoint(100000 + round);
    ASSERT_TRUE(content.log.WaitFor("checkpoint|u|" + std::to_string(100000 + round), 10000))
        << "round " << round << "\n" << content.log.Dump();
    ASSERT_TRUE(content.Command("close", 20000)) << "round " << round;
    // The host has seen the close and listens again before the next round connects.
    ASSERT_TRUE(hostLog.WaitFor("status|0", 10000, round + 2)) << "round " << round;
    ASSERT_TRUE(WaitForHostPipe(10000)) << "round " << round;
  }
  EXPECT_EQ(kRounds, hostLog.Count("status|1"));
}

// Callbacks of both sides send to each other at the same moments: each content checkpoint
// callback answers, and each host answer callback sends a checkpoint back.
TEST_P(LinkUnderLoad, CallbacksOfBothSidesSendingToEachOtherKeepTheLinkGoing) {
  ContentPeerProcess content;
  ASSERT_TRUE(StartLinked(content, "answer-on-checkpoint"));
  BusyCores busy(GetParam());

  constexpr int kRounds = 100;
  for (int i = 1; i <= kRounds; ++i) IKestruneLumerin_OnCheckPoint(i);
  ASSERT_TRUE(content.log.WaitFor("checkpoint|u|" + std::to_string(1000 + kRounds), kSendsDoneMs))
      << content.log.Dump();
  const std::vector<int> answers = Values(hostLog.Events(), "answer|");
  EXPECT_TRUE(AllInOrder(answers, 1, kRounds));
  EXPECT_TRUE(AllInOrder(Values(content.log.Events(), "checkpoint|u|"), 1001, kRounds));
  ASSERT_TRUE(content.Command("close", 20000));
}

INSTANTIATE_TEST_SUITE_P(Link, LinkUnderLoad, testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "busy" : "idle"); });

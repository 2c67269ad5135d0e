// The adapter with a logger whose one init attempt fails, so that every step it takes
// shows as a line of the logger's: an init attempt as "init fail", each event and each
// flush as the not-initialised message.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lesson/AnalyticsAdapter.h"
#include "tests/system/SystemTestSupport.h"

namespace {

using system_test::Occurrences;

const char kInitFail[] = "init fail, BiLogger will not function.";
const char kNotInitialized[] = "BiLogger is not initialized. Please call init() first.";

class AnalyticsAdapter : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(system_test::ResetStorageDirectory(&error)) << error;
    held.reset(new system_test::HeldCandidates);
    ASSERT_TRUE(held->Hold(L"c:\\testbi"));
  }
  void TearDown() override {
    held.reset();
    std::string ignored;
    system_test::ResetStorageDirectory(&ignored);
  }
  std::unique_ptr<system_test::HeldCandidates> held;
};

TEST_F(AnalyticsAdapter, ConcurrentFirstActionsMakeOneInitAttempt) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([go] {
      WaitForSingleObject(go, 10000);
      BiLogAction("suspend");
    });
  }
  SetEvent(go);
  for (std::thread& t : threads) t.join();
  BiLogAction("resume");
  const std::string errors = testing::internal::GetCapturedStderr();
  CloseHandle(go);
  EXPECT_EQ(1u, Occurrences(errors, kInitFail)) << errors;
  EXPECT_EQ(9u, Occurrences(errors, kNotInitialized)) << errors;
  EXPECT_TRUE(held->AllEmpty());
}

struct ActionCase {
  const char* name;
  std::string action;
  size_t messages;  // one for the event, one more for a flush
  bool waits;
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class AdapterActions : public AnalyticsAdapter, public testing::WithParamInterface<ActionCase> {};

// What "close" waits before its flush.
constexpr double kCloseWaitMs = 100.0;
// An action that must not wait runs this many times within one wait per run: a wait in
// it shows even with a wide margin for a busy machine.
constexpr int kRunsWithoutWait = 20;

// Only the exact action "close" waits 100 ms and flushes.
TEST_P(AdapterActions, OnlyCloseWaitsAndFlushes) {
  const ActionCase& c = GetParam();
  testing::internal::CaptureStderr();
  BiLogAction("checkpoint");  // the one init attempt
  testing::internal::GetCapturedStderr();

  const int runs = c.waits ? 1 : kRunsWithoutWait;
  testing::internal::CaptureStderr();
  LARGE_INTEGER frequency, from, to;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&from);
  for (int i = 0; i < runs; ++i) BiLogAction(c.action);
  QueryPerformanceCounter(&to);
  const std::string errors = testing::internal::GetCapturedStderr();
  const double ms = 1000.0 * double(to.QuadPart - from.QuadPart) / double(frequency.QuadPart);
  EXPECT_EQ(c.messages * size_t(runs), Occurrences(errors, kNotInitialized)) << errors;
  EXPECT_EQ(0u, Occurrences(errors, kInitFail)) << "a second init attempt";
  if (c.waits) {
    EXPECT_GE(ms, kCloseWaitMs - 5.0);
  } else {
    EXPECT_LT(ms, runs * kCloseWaitMs) << "an action other than close waited";
  }
}

const ActionCase kActionCases[] = {
    {"close", "close", 2, true},
    {"suspend", "suspend", 1, false},
    {"answer", "answer", 1, false},
    {"capital_close", "Close", 1, false},
    {"close_with_space", "close ", 1, false},
    {"close_with_nul", std::string("close\0", 6), 1, false},
};

INSTANTIATE_TEST_SUITE_P(Adapter, AdapterActions, testing::ValuesIn(kActionCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

// Unloading the DLL at any moment: each case runs in a process of its own (UnloadCase),
// which must come back from FreeLibrary within the bound, live on 1.5 s past it and
// exit with its own code. Where every thread of the library could be ended the image is
// really unmapped and the peer sees the link gone; where one is still inside a program's
// callback the image stays mapped for it, and the peer sees the link gone all the same.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/peers/ContentPeerProcess.h"

namespace {

// What FreeLibrary may take: the library's bound of 3 s with a wide margin; the issue
// of the product is 5 s.
constexpr unsigned long kUnloadLimitMs = 5000;
constexpr DWORD kCaseLimitMs = 60000;
constexpr DWORD kSurvived = 42;

struct UnloadCase {
  const char* name;
  int mapped;     // 1: a thread was still inside, so the image must stay
  bool peer;      // a peer is played, and must see the link gone
};

const UnloadCase kCases[] = {
    {"host_never_ran", 0, false},
    {"host_no_peer", 0, false},
    {"host_peer_idle", 0, true},
    {"host_in_callback", 1, true},
    {"host_flush_never_answers", 1, true},
    {"host_flush_answers_late", 1, true},
    {"host_send_worker_busy", 0, false},
    {"host_after_flush", 0, true},
    {"content_created", 0, false},
    {"content_connect_no_host", 0, false},
    {"content_connected", 0, true},
    {"content_close_then_unload", 0, false},
    {"content_in_callback", 1, true},
    {"content_in_initial_resume", 1, false},
    {"load_use_unload_loop", 0, false},
};

struct Outcome {
  DWORD exitCode = 0;
  std::string output;
};

// Runs UnloadCase.exe with the case's name, beside this program, to its end.
Outcome RunCase(const std::string& name) {
  Outcome outcome;
  ContentPeerProcess child;
  std::string error;
  if (!child.Start(L"UnloadCase.exe", &error, std::wstring(name.begin(), name.end()))) {
    outcome.output = error;
    return outcome;
  }
  if (!child.WaitExit(kCaseLimitMs, &outcome.exitCode)) child.Kill();
  // The child's standard output is in text mode.
  for (char ch : child.OutputToEnd(5000)) {
    if (ch != '\r') outcome.output += ch;
  }
  return outcome;
}

// The number after "key " at the start of a line, or -1.
long Value(const std::string& output, const std::string& key) {
  const size_t at = output.find("\n" + key + " ");
  if (at == std::string::npos) return -1;
  return std::strtol(output.c_str() + at + key.size() + 2, nullptr, 10);
}

class Unload : public testing::TestWithParam<UnloadCase> {};

TEST_P(Unload, ReturnsInTimeAndTheProcessLivesOn) {
  const UnloadCase& c = GetParam();
  const Outcome outcome = RunCase(c.name);
  // The case's own lines, among the library's diagnostics.
  EXPECT_EQ(kSurvived, outcome.exitCode) << outcome.output;
  EXPECT_NE(std::string::npos, outcome.output.find("\nsurvived\n")) << outcome.output;
  const long took = Value(outcome.output, "unload_ms");
  EXPECT_GE(took, 0) << outcome.output;
  EXPECT_LT(took, long(kUnloadLimitMs)) << outcome.output;
  EXPECT_EQ(c.mapped, Value(outcome.output, "mapped")) << outcome.output;
  if (c.peer) EXPECT_EQ(1, Value(outcome.output, "peer_gone")) << outcome.output;
  std::printf("%s: FreeLibrary took %ld ms, image %s\n", c.name, took,
              c.mapped ? "kept mapped" : "unmapped");
}

INSTANTIATE_TEST_SUITE_P(Dll, Unload, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

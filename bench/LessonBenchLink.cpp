// The library's half of the benchmark: this process is the host, the started peer the
// content application, both through the public exports only.

#include <atomic>
#include <cstdio>
#include <string>

#include "KestruneLumerin.h"
#include "bench/LessonBench.h"

namespace lesson_bench {
namespace {

constexpr int kWarmup = 200;

HANDLE connectedEvent = nullptr;
HANDLE readyEvent = nullptr;
HANDLE statsEvent = nullptr;
double statsUs = 0;
int statsCount = 0;
std::atomic<int> answers{0};

void __cdecl OnStatus(int connected) {
  if (connected) SetEvent(connectedEvent);
}

void __cdecl OnReady() { SetEvent(readyEvent); }

// The content peer ends its run with an answer of value -1 whose text carries its
// timing: "S <microseconds> <count>".
void __cdecl OnAnswer(int value, const char* text) {
  if (value != -1) {
    ++answers;
    return;
  }
  std::sscanf(text, "S %lf %d", &statsUs, &statsCount);
  SetEvent(statsEvent);
}

bool Await(HANDLE event, const char* what) {
  if (WaitForSingleObject(event, kWaitMs) == WAIT_OBJECT_0) return true;
  std::fprintf(stderr, "LessonBench: no %s within %lu ms\n", what, kWaitMs);
  return false;
}

// Content side: the host's suspend starts the answer phase, its exercise ends the run.
HANDLE answerPhase = nullptr;
HANDLE endOfRun = nullptr;
std::atomic<int> checkpoints{0};

void __cdecl OnSuspend(void*) { SetEvent(answerPhase); }
void __cdecl OnExercise(void*, int, const char*, const char*, int, const char*) {
  SetEvent(endOfRun);
}
void __cdecl OnCheckpoint(void*, int) { ++checkpoints; }

}  // namespace

Figures RunLink(int rounds) {
  Figures figures;
  connectedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  readyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  statsEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_RegisterOnReady(OnReady);
  IKestruneLumerin_RegisterOnReceiveAnswer(OnAnswer);
  if (!IKestruneLumerin_RunServer()) return figures;

  HANDLE peer = StartPeer(L"--content-peer " + std::to_wstring(rounds));
  bool ok = peer != nullptr && Await(connectedEvent, "connection") && Await(readyEvent, "ready");

  double totalUs = 0;
  for (int i = 0; ok && i < kWarmup + rounds; ++i) {
    const LARGE_INTEGER t0 = Now();
    IKestruneLumerin_OnCheckPoint(i);
    const double us = Microseconds(t0, Now());
    if (i >= kWarmup) {
      figures.roundTripUs.push_back(us);
      totalUs += us;
    }
  }
  if (ok) {
    IKestruneLumerin_OnSuspend();
    ok = Await(statsEvent, "answer timing");
    IKestruneLumerin_OnExercise(0, "", "", 0, "");
  }
  ok = AwaitPeer(peer) && ok;
  figures.commandsPerSecond = totalUs > 0 ? rounds * 1e6 / totalUs : 0;
  figures.answersPerSecond = statsUs > 0 ? statsCount * 1e6 / statsUs : 0;
  figures.ok = ok && statsCount == rounds && answers.load() == kWarmup + rounds;
  return figures;
}

int ContentPeerMain(int rounds) {
  answerPhase = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  endOfRun = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  void* handle = createSDK();
  registerOnSuspendCallback(nullptr, OnSuspend);
  registerOnExerciseCallback(nullptr, OnExercise);
  registerOnCheckpointCallback(nullptr, OnCheckpoint);
  if (!connect(handle, 0)) return 1;

  // Answers go out from this thread, not from the suspend callback: a callback's send
  // would wait on the host while the host waits for this side's acknowledgement.
  if (WaitForSingleObject(answerPhase, kWaitMs) != WAIT_OBJECT_0) return 2;
  for (int i = 0; i < kWarmup; ++i) answerExcercise(handle, i, "abc");
  const LARGE_INTEGER t0 = Now();
  for (int i = 0; i < rounds; ++i) answerExcercise(handle, i, "abc");
  const double us = Microseconds(t0, Now());
  char stats[64];
  std::snprintf(stats, sizeof stats, "S %.1f %d", us, rounds);
  answerExcercise(handle, -1, stats);

  const bool ended = WaitForSingleObject(endOfRun, kWaitMs) == WAIT_OBJECT_0;
  notifyClose(handle);
  return ended ? 0 : 3;
}

}  // namespace lesson_bench

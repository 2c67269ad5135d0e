// The library's half of the benchmark: this process is the host, the started peer the
// content application, both through the public exports only.

#include <cstdio>
#include <string>

#include "KestruneLumerin.h"
#include "bench/LessonBench.h"

namespace lesson_bench {
namespace {

HANDLE connectedEvent = nullptr;
HANDLE readyEvent = nullptr;
HANDLE statsEvent = nullptr;
double statsUs = 0;

void __cdecl OnStatus(int connected) {
  if (connected) SetEvent(connectedEvent);
}

void __cdecl OnReady() { SetEvent(readyEvent); }

// The content peer ends each block of answers with an answer of value -1 whose text
// carries the block's time: "S <microseconds>".
void __cdecl OnAnswer(int value, const char* text) {
  if (value != -1) return;
  std::sscanf(text, "S %lf", &statsUs);
  SetEvent(statsEvent);
}

bool Await(HANDLE event, const char* what) {
  if (WaitForSingleObject(event, kWaitMs) == WAIT_OBJECT_0) return true;
  std::fprintf(stderr, "LessonBench: no %s within %lu ms\n", what, kWaitMs);
  return false;
}

class Link : public Session {
 public:
  bool Start(int answerBlock) override {
    connectedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    readyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    statsEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    IKestruneLumerin_RegisterConnectionStatus(OnStatus);
    IKestruneLumerin_RegisterOnReady(OnReady);
    IKestruneLumerin_RegisterOnReceiveAnswer(OnAnswer);
    if (!IKestruneLumerin_RunServer()) return false;
    peer_ = StartPeer(L"--content-peer " + std::to_wstring(answerBlock));
    return peer_ != nullptr && Await(connectedEvent, "connection") && Await(readyEvent, "ready");
  }

  bool RoundTrip(int value) override {
    IKestruneLumerin_OnCheckPoint(value);
    return true;
  }

  bool AnswerBlock(double& microseconds) override {
    IKestruneLumerin_OnSuspend();
    if (!Await(statsEvent, "answer timing")) return false;
    microseconds = statsUs;
    return true;
  }

  bool Stop() override {
    IKestruneLumerin_OnExercise(0, "", "", 0, "");
    return AwaitPeer(peer_);
  }

 private:
  HANDLE peer_ = nullptr;
};

// Content side: each suspend from the host asks for a block of answers, the exercise
// ends the run.
HANDLE answerPhase = nullptr;
HANDLE endOfRun = nullptr;

void __cdecl OnSuspend(void*) { SetEvent(answerPhase); }
void __cdecl OnExercise(void*, int, const char*, const char*, int, const char*) {
  SetEvent(endOfRun);
}
void __cdecl OnCheckpoint(void*, int) {}

}  // namespace

Session& LinkSession() {
  static Link session;
  return session;
}

int ContentPeerMain(int answerBlock) {
  answerPhase = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  endOfRun = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  void* handle = createSDK();
  registerOnSuspendCallback(nullptr, OnSuspend);
  registerOnExerciseCallback(nullptr, OnExercise);
  registerOnCheckpointCallback(nullptr, OnCheckpoint);
  if (!connect(handle, 0)) return 1;

  // Answers go out from this thread, not from the suspend callback: a callback's send
  // would wait on the host while the host waits for this side's acknowledgement.
  HANDLE events[] = {answerPhase, endOfRun};
  for (;;) {
    const DWORD which = WaitForMultipleObjects(2, events, FALSE, kWaitMs);
    if (which != WAIT_OBJECT_0) break;
    const LARGE_INTEGER t0 = Now();
    for (int i = 0; i < answerBlock; ++i) answerExcercise(handle, i, "abc");
    char stats[64];
    std::snprintf(stats, sizeof stats, "S %.1f", Microseconds(t0, Now()));
    answerExcercise(handle, -1, stats);
  }
  notifyClose(handle);
  return 0;
}

}  // namespace lesson_bench

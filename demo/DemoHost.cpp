// The host of a demo lesson: starts the link, waits for the content application, sends
// suspend, resume, an exercise and checkpoints, and waits for the answer and the close;
// then gives the upload of the lesson's usage events, which the close starts, time to end.
// Exits 0 when the whole exchange happened, 1 with a message when it did not; every wait
// has a bound.
#include <windows.h>

#include <cstdio>

#include "KestruneLumerin.h"

namespace {

HANDLE linked, ready, answered, closed, listeningAgain;
LONG notConnectedReports = 0;

// The library writes its own progress lines to the same output; ours stand apart.
void Say(const char* text) { std::printf("\n[host] %s\n", text); std::fflush(stdout); }

void __cdecl OnStatus(int connected) {
  std::printf("\n[host] received connection status: %s\n", connected ? "connected" : "not connected");
  std::fflush(stdout);
  if (connected) {
    SetEvent(linked);
  } else if (InterlockedIncrement(&notConnectedReports) >= 2) {
    SetEvent(listeningAgain);  // the first report comes from starting the server
  }
}

void __cdecl OnReady() {
  Say("received ready");
  SetEvent(ready);
}

void __cdecl OnClose() {
  Say("received close");
  SetEvent(closed);
}

void __cdecl OnAnswer(int value, const char* text) {
  std::printf("\n[host] received answer: %d \"%s\"\n", value, text);
  std::fflush(stdout);
  SetEvent(answered);
}

bool Await(HANDLE event, DWORD seconds, const char* what) {
  if (WaitForSingleObject(event, seconds * 1000) == WAIT_OBJECT_0) return true;
  std::fprintf(stderr, "\n[host] FAILED: no %s within %lu seconds\n", what,
               static_cast<unsigned long>(seconds));
  return false;
}

}  // namespace

int main() {
  linked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  listeningAgain = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  // Only callbacks registered before the server starts are used.
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_RegisterOnReady(OnReady);
  IKestruneLumerin_RegisterOnClose(OnClose);
  IKestruneLumerin_RegisterOnReceiveAnswer(OnAnswer);
  Say("starting the server");
  IKestruneLumerin_RunServer();

  Say("waiting for the content application");
  if (!Await(linked, 60, "content application")) return 1;
  if (!Await(ready, 10, "ready from the content application")) return 1;

  // Each command returns once the content application's callback has run.
  Say("sending suspend");
  IKestruneLumerin_OnSuspend();
  Say("sending resume");
  IKestruneLumerin_OnResume();
  Say("sending exercise: 2, \"What is the capital of France?\", \"Paris, Rome, Madrid\", 1, \"geography\"");
  IKestruneLumerin_OnExercise(2, "What is the capital of France?", "Paris, Rome, Madrid", 1,
                              "geography");
  if (!Await(answered, 15, "answer to the exercise")) return 1;
  Say("sending checkpoint 1");
  IKestruneLumerin_OnCheckPoint(1);
  Say("sending checkpoint 2");
  IKestruneLumerin_OnCheckPoint(2);

  if (!Await(closed, 15, "close from the content application")) return 1;
  if (!Await(listeningAgain, 10, "end of the link after the close")) return 1;
  Say("the lesson is over: the content application answered and closed");
  // The close has started an upload of the lesson's usage events on a thread of the
  // library; leaving at once would cut it short.
  Say("staying 3 seconds for the upload that the close started");
  Sleep(3000);
  return 0;
}

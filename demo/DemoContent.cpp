// The content application of a demo lesson: links up with the running host, reports
// each command it receives, answers the exercise, then sends ready and close. Exits 0
// when the whole exchange happened, 1 with a message when it did not; every wait has a
// bound.
#include <windows.h>

#include <cstdio>
#include <string>

#include "KestruneLumerin.h"

namespace {

// What the callbacks share with the main thread, through the user pointer.
struct Lesson {
  HANDLE exerciseArrived;
  HANDLE lastCheckpointArrived;
  int choice;         // the exercise's second number: which option is right
  std::string options;
};

void Say(const char* text) { std::printf("\n[content] %s\n", text); std::fflush(stdout); }

void __cdecl OnSuspend(void*) { Say("received suspend"); }
void __cdecl OnResume(void*) { Say("received resume"); }

void __cdecl OnExercise(void* user, int a, const char* s1, const char* s2, int b,
                        const char* s3) {
  std::printf("\n[content] received exercise: %d, \"%s\", \"%s\", %d, \"%s\"\n", a, s1, s2, b, s3);
  std::fflush(stdout);
  // The texts are valid only during the call; the answer is sent from the main thread.
  Lesson* lesson = static_cast<Lesson*>(user);
  lesson->choice = b;
  lesson->options = s2;
  SetEvent(lesson->exerciseArrived);
}

void __cdecl OnCheckpoint(void* user, int value) {
  std::printf("\n[content] received checkpoint %d\n", value);
  std::fflush(stdout);
  if (value == 2) SetEvent(static_cast<Lesson*>(user)->lastCheckpointArrived);
}

bool Await(HANDLE event, DWORD seconds, const char* what) {
  if (WaitForSingleObject(event, seconds * 1000) == WAIT_OBJECT_0) return true;
  std::fprintf(stderr, "\n[content] FAILED: no %s within %lu seconds\n", what,
               static_cast<unsigned long>(seconds));
  return false;
}

// The option at position choice (counting from 1) of a comma-separated list.
std::string Option(const std::string& options, int choice) {
  size_t start = 0;
  for (int i = 1; i < choice && start != std::string::npos; ++i) {
    start = options.find(',', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return "";
  while (start < options.size() && options[start] == ' ') ++start;
  return options.substr(start, options.find(',', start) - start);
}

}  // namespace

int main() {
  Lesson lesson{CreateEventW(nullptr, TRUE, FALSE, nullptr),
                CreateEventW(nullptr, TRUE, FALSE, nullptr), 0, ""};

  // The host may still be starting: each failed attempt is closed and made anew.
  void* sdk = nullptr;
  bool linked = false;
  for (int attempt = 1; attempt <= 20 && !linked; ++attempt) {
    sdk = createSDK();
    registerOnSuspendCallback(&lesson, OnSuspend);
    registerOnResumeCallback(&lesson, OnResume);
    registerOnExerciseCallback(&lesson, OnExercise);
    registerOnCheckpointCallback(&lesson, OnCheckpoint);
    Say("connecting to the host");
    linked = connect(sdk, attempt);
    if (!linked) {
      Say("no host yet, trying again");
      notifyClose(sdk);
      Sleep(500);
    }
  }
  if (!linked) {
    std::fprintf(stderr, "\n[content] FAILED: no host to connect to\n");
    return 1;
  }
  Say("connected (the library has sent ready)");

  if (!Await(lesson.exerciseArrived, 15, "exercise from the host")) {
    notifyClose(sdk);
    return 1;
  }
  const std::string answer = Option(lesson.options, lesson.choice);
  std::printf("\n[content] sending answer: %d \"%s\"\n", lesson.choice, answer.c_str());
  std::fflush(stdout);
  answerExcercise(sdk, lesson.choice, answer.c_str());

  if (!Await(lesson.lastCheckpointArrived, 15, "checkpoint 2 from the host")) {
    notifyClose(sdk);
    return 1;
  }
  Say("sending ready");
  notifyReady(sdk);
  Say("sending close");
  notifyClose(sdk);
  Say("the lesson is over: answered and closed");
  return 0;
}

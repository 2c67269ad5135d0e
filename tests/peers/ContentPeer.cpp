// A content application for the tests: drives the content-side exports by the commands
// it reads and reports every callback as an event line, with the user pointer's text.
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "KestruneLumerin.h"
#include "tests/peers/ContentPeerLines.h"

namespace {

std::atomic<void*> handle{nullptr};
// Set by "answer-on-checkpoint": each checkpoint below 1000 is answered from inside its
// callback, with the checkpoint's value.
std::atomic<bool> answerOnCheckpoint{false};

struct AnswerRun {
  int first;
  int count;
};

// Sends count answers with the values first, first + 1, ... from a thread of its own.
DWORD WINAPI SendAnswers(void* parameter) {
  const AnswerRun* run = static_cast<const AnswerRun*>(parameter);
  for (int i = 0; i < run->count; ++i) answerExcercise(handle, run->first + i, "t");
  return 0;
}

std::string Tag(void* user) { return user ? static_cast<const char*>(user) : "(null)"; }

void __cdecl OnSuspend(void* user) { Emit("suspend|" + Tag(user)); }
void __cdecl OnResume(void* user) { Emit("resume|" + Tag(user)); }
void __cdecl OnExercise(void* user, int a, const char* s1, const char* s2, int b,
                        const char* s3) {
  Emit("exercise|" + Tag(user) + "|" + std::to_string(a) + "|" + s1 + "|" + s2 + "|" +
       std::to_string(b) + "|" + s3);
}
void __cdecl OnCheckpoint(void* user, int value) {
  Emit("checkpoint|" + Tag(user) + "|" + std::to_string(value));
  if (answerOnCheckpoint && value < 1000) answerExcercise(handle, value, "cb");
}

}  // namespace

int main() {
  return RunPeer([](const std::vector<std::string>& f) {
    const std::string& command = f[0];
    if (command == "create") {
      handle = createSDK();
    } else if (command == "register") {
      // The tag lives as long as the process: the library keeps the pointer.
      void* user = _strdup(Field(f, 1).c_str());
      registerOnSuspendCallback(user, OnSuspend);
      registerOnResumeCallback(user, OnResume);
      registerOnExerciseCallback(user, OnExercise);
      registerOnCheckpointCallback(user, OnCheckpoint);
    } else if (command == "connect") {
      Emit(std::string("connect|") + (connect(handle, FieldInt(f, 1)) ? "1" : "0"));
    } else if (command == "ready") {
      notifyReady(handle);
    } else if (command == "answer") {
      answerExcercise(handle, FieldInt(f, 1), Field(f, 2).c_str());
    } else if (command == "close") {
      notifyClose(handle);
    } else if (command == "answers") {
      // "answers|threads|count": that many threads send at once, thread t the values
      // t * 1000 ... t * 1000 + count - 1; "answers-done" once every send has returned.
      const int threads = FieldInt(f, 1);
      std::vector<AnswerRun> runs;
      for (int t = 1; t <= threads; ++t) runs.push_back({t * 1000, FieldInt(f, 2)});
      std::vector<HANDLE> started;
      for (AnswerRun& run : runs) started.push_back(CreateThread(nullptr, 0, SendAnswers, &run, 0, nullptr));
      WaitForMultipleObjects(DWORD(started.size()), started.data(), TRUE, INFINITE);
      for (HANDLE h : started) CloseHandle(h);
      Emit("answers-done");
    } else if (command == "answer-on-checkpoint") {
      answerOnCheckpoint = true;
    } else {
      return false;
    }
    return true;
  });
}

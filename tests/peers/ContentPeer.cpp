// A content application for the tests: drives the content-side exports by the commands
// it reads and reports every callback as an event line, with the user pointer's text.
#include <atomic>
#include <cstdlib>
#include <string>

#include "KestruneLumerin.h"
#include "tests/peers/ContentPeerLines.h"

namespace {

std::atomic<void*> handle{nullptr};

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
    } else {
      return false;
    }
    return true;
  });
}

// A host program for the tests: drives the host-side exports by the commands it reads
// and reports every callback as an event line.
#include <atomic>
#include <cstdlib>
#include <string>

#include "KestruneLumerin.h"
#include "tests/peers/ContentPeerLines.h"

namespace {

std::atomic<bool> suspendOnAnswer{false};

void __cdecl OnStatus(int connected) { Emit("status|" + std::to_string(connected)); }
void __cdecl OnReady() { Emit("ready"); }
void __cdecl OnClose() { Emit("close"); }
void __cdecl OnAnswer(int value, const char* text) {
  Emit("answer|" + std::to_string(value) + "|" + (text ? text : "(null)"));
  // Sends back from inside the callback, while the content side waits for this
  // acknowledgement.
  if (suspendOnAnswer) {
    IKestruneLumerin_OnSuspend();
    Emit("suspend-from-answer-returned");
  }
}

}  // namespace

int main() {
  return RunPeer([](const std::vector<std::string>& f) {
    const std::string& command = f[0];
    if (command == "register") {
      IKestruneLumerin_RegisterConnectionStatus(OnStatus);
      IKestruneLumerin_RegisterOnReady(OnReady);
      IKestruneLumerin_RegisterOnClose(OnClose);
      IKestruneLumerin_RegisterOnReceiveAnswer(OnAnswer);
    } else if (command == "run") {
      Emit(std::string("run|") + (IKestruneLumerin_RunServer() ? "1" : "0"));
    } else if (command == "suspend") {
      IKestruneLumerin_OnSuspend();
    } else if (command == "resume") {
      IKestruneLumerin_OnResume();
    } else if (command == "checkpoint") {
      IKestruneLumerin_OnCheckPoint(FieldInt(f, 1));
    } else if (command == "exercise") {
      IKestruneLumerin_OnExercise(FieldInt(f, 1), Field(f, 2).c_str(), Field(f, 3).c_str(),
                                  FieldInt(f, 4), Field(f, 5).c_str());
    } else if (command == "suspend-on-answer") {
      suspendOnAnswer = true;
    } else {
      return false;
    }
    return true;
  });
}

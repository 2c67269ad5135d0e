/*
 * Keeps the host's callbacks and turns its calls into sends on one transport. RunServer must come
 * after the registrations it is to pass on: it hands them to a ServerEvent and starts the
 * transport with a CLmCommand in front of that. Until then every command and notification returns
 * without sending.
 */
#include "lesson/CKestruneLumerin.h"

#include <new>

#include "lesson/AnalyticsAdapter.h"
#include "lesson/CLmCommand.h"
#include "lesson/PipeLink.h"
#include "lesson/ServerEvent.h"

namespace host_state {

std::atomic<bool> serverRunning{false};
std::atomic<std::int32_t> lastCheckpoint{0};

}  // namespace host_state

using host_state::lastCheckpoint;
using host_state::serverRunning;
using pipe_link::Print;

namespace {
std::atomic<CKestruneLumerin*> builtInstance{nullptr};
}

CKestruneLumerin& CKestruneLumerin::Instance() {
  // Destroyed, like every file-scope object, after the library's unload has stopped the
  // link (DllMain); in a program that links the library statically, at its exit.
  static CKestruneLumerin instance;
  // Stored after construction has finished, so IfBuilt yields either null or a complete object;
  // later calls store the same address again.
  builtInstance.store(&instance);
  return instance;
}

CKestruneLumerin* CKestruneLumerin::IfBuilt() { return builtInstance.load(); }

bool CKestruneLumerin::RunServer() {
  // The flag is set before the link starts, so a repeated or concurrent call returns at once and
  // cannot create a second dispatcher or start the server twice.
  if (serverRunning.exchange(true)) return true;
  // Both live until the process ends: the link reports to them across every restart,
  // and a thread that outlived an unload may still call them.
  ServerEvent* target = new (std::nothrow)
      ServerEvent(&transport, statusCallback, readyCallback, closeCallback, answerCallback);
  CLmCommand* dispatcher = target ? new (std::nothrow) CLmCommand(target) : nullptr;
  if (dispatcher != nullptr) transport.StartServer(dispatcher);
  return true;
}

void CKestruneLumerin::RegisterConnectionStatus(ConnectionStatusCallback callback) {
  // A null callback clears the slot without a message.
  if (callback != nullptr) Print("\nRegister Connection status success!\n");
  statusCallback = callback;
}

void CKestruneLumerin::RegisterOnReady(ReadyCallback callback) {
  if (callback != nullptr) Print("\nRegister onReady success!\n");
  readyCallback = callback;
}

void CKestruneLumerin::RegisterOnClose(CloseCallback callback) {
  if (callback != nullptr) Print("\nRegister onClose success!\n");
  closeCallback = callback;
}

void CKestruneLumerin::RegisterOnReceiveAnswer(ReceiveAnswerCallback callback) {
  if (callback != nullptr) Print("\nRegister onReceiveAnswer success!\n");
  answerCallback = callback;
}

void CKestruneLumerin::OnSuspend() {
  if (!serverRunning.load()) return;
  // Recorded before the send, so the event counts the host's call and not its delivery.
  BiLogAction("suspend");
  transport.SendSuspend();
}

void CKestruneLumerin::OnResume() {
  if (!serverRunning.load()) return;
  BiLogAction("resume");
  transport.SendResume();
}

void CKestruneLumerin::OnCheckPoint(int value) {
  // A checkpoint made too early is dropped: lastCheckpoint stays 0.
  if (!serverRunning.load()) {
    Print("\ninit false");
    return;
  }
  // Stored before the send, so the link's threads can already see the new value when the message
  // goes out.
  lastCheckpoint.store(value);
  BiLogAction("checkpoint");
  transport.SendCheckpoint(value);
}

void CKestruneLumerin::OnExercise(int a, const char* s1, const char* s2, int b,
                                  const char* s3) {
  if (!serverRunning.load()) return;
  BiLogAction("exercise");
  transport.SendExercise(a, s1, s2, b, s3);
}

// Unlike the four commands above, the three notifications record no action.
void CKestruneLumerin::NotifyReady() {
  if (serverRunning.load()) transport.SendReady();
}

void CKestruneLumerin::NotifyClose() {
  if (serverRunning.load()) transport.SendClose();
}

void CKestruneLumerin::AnswerExcercise(int value, const char* text) {
  if (serverRunning.load()) transport.SendAnswer(value, text);
}

#include "lesson/CKestruneLumerin.h"

#include <new>

#include "lesson/ServerEvent.h"

namespace host_state {

std::atomic<bool> serverRunning{false};
std::atomic<std::int32_t> lastCheckpoint{0};

}  // namespace host_state

using host_state::lastCheckpoint;
using host_state::serverRunning;
using pipe_link::Print;

CKestruneLumerin& CKestruneLumerin::Instance() {
  // Its destruction, registered once the construction is done and so after every
  // file-scope object of the library, is the one unload action: it stops the transport
  // before any of those objects goes.
  static CKestruneLumerin instance;
  return instance;
}

bool CKestruneLumerin::RunServer() {
  if (serverRunning.exchange(true)) return true;
  // Lives until the process ends: the dispatcher points to it across every restart.
  ServerEvent* target = new (std::nothrow)
      ServerEvent(&transport, statusCallback, readyCallback, closeCallback, answerCallback);
  if (target != nullptr) transport.StartServer(target);
  return true;
}

void CKestruneLumerin::RegisterConnectionStatus(ConnectionStatusCallback callback) {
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
  if (serverRunning.load()) transport.SendSuspend();
}

void CKestruneLumerin::OnResume() {
  if (serverRunning.load()) transport.SendResume();
}

void CKestruneLumerin::OnCheckPoint(int value) {
  if (!serverRunning.load()) {
    Print("\ninit false");
    return;
  }
  lastCheckpoint.store(value);
  transport.SendCheckpoint(value);
}

void CKestruneLumerin::OnExercise(int a, const char* s1, const char* s2, int b,
                                  const char* s3) {
  if (serverRunning.load()) transport.SendExercise(a, s1, s2, b, s3);
}

void CKestruneLumerin::NotifyReady() {
  if (serverRunning.load()) transport.SendReady();
}

void CKestruneLumerin::NotifyClose() {
  if (serverRunning.load()) transport.SendClose();
}

void CKestruneLumerin::AnswerExcercise(int value, const char* text) {
  if (serverRunning.load()) transport.SendAnswer(value, text);
}

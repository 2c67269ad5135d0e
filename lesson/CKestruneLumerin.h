#pragma once

#include <atomic>
#include <cstdint>

#include "KestruneLumerin.h"
#include "lesson/PipeTransport.h"

// The process's one host object behind IKestruneLumerin. Built on first use; at the
// library's unload only its transport is destroyed, which ends the link.
class CKestruneLumerin : public IKestruneLumerin {
 public:
  // The object; the first call builds it, concurrent first callers wait for that.
  static CKestruneLumerin& Instance();
  // The object if some call has built it, else null (the unload builds nothing).
  static CKestruneLumerin* IfBuilt();

  // The library's unload: ends the link within deadline. False when a thread of the link
  // is still inside (a callback that has not returned).
  bool StopAtUnload(const Deadline& deadline) { return transport.Stop(deadline); }
  // True once the link's stop has begun.
  bool LinkStopping() const { return transport.Stopping(); }

  bool RunServer() override;
  void RegisterConnectionStatus(ConnectionStatusCallback callback) override;
  void RegisterOnReady(ReadyCallback callback) override;
  void RegisterOnClose(CloseCallback callback) override;
  void RegisterOnReceiveAnswer(ReceiveAnswerCallback callback) override;
  void OnSuspend() override;
  void OnResume() override;
  void OnCheckPoint(int value) override;
  void OnExercise(int a, const char* s1, const char* s2, int b, const char* s3) override;
  void NotifyReady() override;
  void NotifyClose() override;
  void AnswerExcercise(int value, const char* text) override;

 private:
  CKestruneLumerin() = default;
  CKestruneLumerin(const CKestruneLumerin&) = delete;
  CKestruneLumerin& operator=(const CKestruneLumerin&) = delete;

  PipeTransport transport;
  ConnectionStatusCallback statusCallback = nullptr;
  ReadyCallback readyCallback = nullptr;
  CloseCallback closeCallback = nullptr;
  ReceiveAnswerCallback answerCallback = nullptr;
};

// Process-wide state of the host side, shared with the link's threads.
namespace host_state {

// Set by the first RunServer, never cleared.
extern std::atomic<bool> serverRunning;
// The value of the last OnCheckPoint made while the server runs.
extern std::atomic<std::int32_t> lastCheckpoint;

}  // namespace host_state

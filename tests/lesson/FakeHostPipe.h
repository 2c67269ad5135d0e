#pragma once

// The host's pipe played in the test process, for the transport's content role: one
// instance serving one client, recording each message and answering it, until "quit\n"
// or the client leaves.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "lesson/LinkTexts.h"

class FakeHostPipe {
 public:
  // ack: what every message is answered with; the system's acknowledgement unless told.
  explicit FakeHostPipe(std::string ack = std::string(link_texts::kAck, link_texts::kAckLength))
      : ack_(std::move(ack)) {
    pipe_ = CreateNamedPipeW(link_texts::kHostPipeName, PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024,
                             1024, 0, nullptr);
    if (pipe_ != INVALID_HANDLE_VALUE) thread_ = CreateThread(nullptr, 0, Serve, this, 0, nullptr);
  }
  ~FakeHostPipe() {
    Join();
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  FakeHostPipe(const FakeHostPipe&) = delete;
  FakeHostPipe& operator=(const FakeHostPipe&) = delete;

  bool Ready() const { return thread_ != nullptr; }

  // Ends the serving thread within a bound; a thread still waiting for a client is
  // released by a connection of our own. True when it had ended by itself.
  bool Join() {
    if (thread_ == nullptr) return true;
    bool ended = WaitForSingleObject(thread_, 10000) == WAIT_OBJECT_0;
    if (!ended) {
      CancelSynchronousIo(thread_);
      HANDLE self = CreateFileW(link_texts::kHostPipeName, GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
      if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
      if (WaitForSingleObject(thread_, 5000) != WAIT_OBJECT_0) TerminateThread(thread_, 1);
    }
    CloseHandle(thread_);
    thread_ = nullptr;
    return ended;
  }

  // Every message read, each whole as it came; read it after Join.
  std::vector<std::string> messages;

 private:
  static DWORD WINAPI Serve(void* param) {
    auto* self = static_cast<FakeHostPipe*>(param);
    if (!ConnectNamedPipe(self->pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
      return 1;
    for (;;) {
      char buffer[2048];
      DWORD n = 0;
      if (!ReadFile(self->pipe_, buffer, sizeof buffer, &n, nullptr) || n == 0) return 0;
      self->messages.emplace_back(buffer, n);
      DWORD written = 0;
      if (!WriteFile(self->pipe_, self->ack_.data(), DWORD(self->ack_.size()), &written, nullptr))
        return 2;
      if (self->messages.back() == link_texts::kQuit) return 0;
    }
  }

  const std::string ack_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE thread_ = nullptr;
};

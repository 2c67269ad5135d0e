// The bare ping-pong: the same topology and byte counts as the lesson link (a pipe per
// direction, each message acknowledged on the pipe that carried it), written with plain
// Win32 calls and no library in between.

#include <cstdio>
#include <cstring>

#include "bench/LessonBench.h"

namespace lesson_bench {
namespace {

// Names of their own, so that the bare run never meets the library's pipes.
const wchar_t kBareContentPipe[] = L"\\\\.\\Pipe\\LessonBench_Bare_Content";
const wchar_t kBareHostPipe[] = L"\\\\.\\Pipe\\LessonBench_Bare_Host";
const char kAck[kAckBytes] = "Message received successfully";

// The lesson pipes' own parameters.
HANDLE CreateListeningPipe(const wchar_t* name) {
  return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                              PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 1024, 1024, 0, nullptr);
}

HANDLE OpenWithRetry(const wchar_t* name) {
  const DWORD start = GetTickCount();
  for (;;) {
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetTickCount() - start > kWaitMs) return INVALID_HANDLE_VALUE;
    Sleep(5);
  }
}

bool WriteAndAwaitAck(HANDLE pipe, const char* data, int length) {
  DWORD n = 0;
  if (!WriteFile(pipe, data, DWORD(length), &n, nullptr) || n != DWORD(length)) return false;
  char ack[1024];
  return ReadFile(pipe, ack, sizeof ack, &n, nullptr) && n > 0;
}

// Reads one message into buffer (NUL-terminated) and acknowledges it; false when the
// client has gone.
bool ReceiveAndAck(HANDLE pipe, char (&buffer)[1024]) {
  DWORD n = 0;
  std::memset(buffer, 0, sizeof buffer);
  if (!ReadFile(pipe, buffer, sizeof buffer - 1, &n, nullptr) || n == 0) return false;
  DWORD written = 0;
  return WriteFile(pipe, kAck, kAckBytes, &written, nullptr) != 0;
}

// Coordinator side. Commands go out on the peer's pipe; the peer's answers arrive on
// ours, served by a thread like the library's listening thread. A command that begins
// with 'A' asks the peer for a block of answers, ended by "S <microseconds>".
class Bare : public Session {
 public:
  bool Start(int answerBlock) override {
    own_ = CreateListeningPipe(kBareHostPipe);
    if (own_ == INVALID_HANDLE_VALUE) return false;
    statsReady_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    serving_ = CreateThread(nullptr, 0, Serve, this, 0, nullptr);
    peer_ = StartPeer(L"--bare-peer " + std::to_wstring(answerBlock));
    if (serving_ == nullptr || peer_ == nullptr) return false;
    peerPipe_ = OpenWithRetry(kBareContentPipe);
    return peerPipe_ != INVALID_HANDLE_VALUE;
  }

  bool RoundTrip(int value) override {
    char command[kCommandBytes];
    std::memset(command, 'c', sizeof command);
    command[0] = char('0' + value % 10);
    return WriteAndAwaitAck(peerPipe_, command, kCommandBytes);
  }

  bool AnswerBlock(double& microseconds) override {
    char command[kCommandBytes];
    std::memset(command, 'A', sizeof command);
    if (!WriteAndAwaitAck(peerPipe_, command, kCommandBytes)) return false;
    if (WaitForSingleObject(statsReady_, kWaitMs) != WAIT_OBJECT_0) return false;
    microseconds = statsUs_;
    return true;
  }

  bool Stop() override {
    // Leaving the peer's pipe ends the peer, which then leaves ours.
    if (peerPipe_ != INVALID_HANDLE_VALUE) CloseHandle(peerPipe_);
    bool ok = AwaitPeer(peer_);
    if (serving_ != nullptr) {
      if (WaitForSingleObject(serving_, kWaitMs) != WAIT_OBJECT_0) {
        CancelSynchronousIo(serving_);
        ok = false;
      }
      CloseHandle(serving_);
    }
    if (own_ != INVALID_HANDLE_VALUE) CloseHandle(own_);
    return ok;
  }

 private:
  static DWORD WINAPI Serve(void* param) {
    Bare* self = static_cast<Bare*>(param);
    if (!ConnectNamedPipe(self->own_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    char buffer[1024];
    while (ReceiveAndAck(self->own_, buffer)) {
      if (buffer[0] != 'S') continue;
      std::sscanf(buffer, "S %lf", &self->statsUs_);
      SetEvent(self->statsReady_);
    }
    return 0;
  }

  HANDLE own_ = INVALID_HANDLE_VALUE;
  HANDLE peerPipe_ = INVALID_HANDLE_VALUE;
  HANDLE serving_ = nullptr;
  HANDLE peer_ = nullptr;
  HANDLE statsReady_ = nullptr;
  double statsUs_ = 0;
};

}  // namespace

Session& BareSession() {
  static Bare session;
  return session;
}

int BarePeerMain(int answerBlock) {
  HANDLE own = CreateListeningPipe(kBareContentPipe);
  if (own == INVALID_HANDLE_VALUE) return 1;
  if (!ConnectNamedPipe(own, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 2;
  HANDLE host = INVALID_HANDLE_VALUE;
  char buffer[1024];
  char answer[kAnswerBytes];
  std::memset(answer, 'a', sizeof answer);
  bool ok = true;
  while (ok && ReceiveAndAck(own, buffer)) {
    if (buffer[0] != 'A') continue;
    if (host == INVALID_HANDLE_VALUE) host = OpenWithRetry(kBareHostPipe);
    if (host == INVALID_HANDLE_VALUE) return 3;
    const LARGE_INTEGER t0 = Now();
    for (int i = 0; ok && i < answerBlock; ++i) ok = WriteAndAwaitAck(host, answer, kAnswerBytes);
    char stats[64];
    const int n = std::snprintf(stats, sizeof stats, "S %.1f", Microseconds(t0, Now()));
    ok = ok && WriteAndAwaitAck(host, stats, n + 1);
  }
  if (host != INVALID_HANDLE_VALUE) CloseHandle(host);
  CloseHandle(own);
  return ok ? 0 : 4;
}

}  // namespace lesson_bench

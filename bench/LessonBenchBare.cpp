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
constexpr int kWarmup = 200;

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

// Serves one client: reads each message and acknowledges it, until the client leaves.
// A message that starts with 'S' carries the client's timing: "S <microseconds> <count>".
struct Server {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  double statsUs = 0;
  int statsCount = 0;
};

DWORD WINAPI ServeThread(void* param) {
  Server* server = static_cast<Server*>(param);
  if (!ConnectNamedPipe(server->pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  char buffer[1024];
  for (;;) {
    DWORD n = 0;
    std::memset(buffer, 0, sizeof buffer);
    if (!ReadFile(server->pipe, buffer, sizeof buffer - 1, &n, nullptr) || n == 0) break;
    if (buffer[0] == 'S') std::sscanf(buffer, "S %lf %d", &server->statsUs, &server->statsCount);
    DWORD written = 0;
    if (!WriteFile(server->pipe, kAck, kAckBytes, &written, nullptr)) break;
  }
  return 0;
}

}  // namespace

Figures RunBare(int rounds) {
  Figures figures;
  Server host;
  host.pipe = CreateListeningPipe(kBareHostPipe);
  if (host.pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "LessonBench: bare pipe not created: %lu\n", GetLastError());
    return figures;
  }
  HANDLE serving = CreateThread(nullptr, 0, ServeThread, &host, 0, nullptr);
  HANDLE peer = StartPeer(L"--bare-peer " + std::to_wstring(rounds));

  HANDLE content = OpenWithRetry(kBareContentPipe);
  bool ok = peer != nullptr && serving != nullptr && content != INVALID_HANDLE_VALUE;
  char command[kCommandBytes];
  std::memset(command, 'c', sizeof command);
  double totalUs = 0;
  for (int i = 0; ok && i < kWarmup + rounds; ++i) {
    const LARGE_INTEGER t0 = Now();
    ok = WriteAndAwaitAck(content, command, kCommandBytes);
    const double us = Microseconds(t0, Now());
    if (i >= kWarmup) {
      figures.roundTripUs.push_back(us);
      totalUs += us;
    }
  }
  // Leaving the peer's pipe starts its answer phase.
  if (content != INVALID_HANDLE_VALUE) CloseHandle(content);

  ok = AwaitPeer(peer) && ok;
  if (serving != nullptr) {
    if (WaitForSingleObject(serving, kWaitMs) != WAIT_OBJECT_0) ok = false;
    CloseHandle(serving);
  }
  CloseHandle(host.pipe);
  figures.commandsPerSecond = totalUs > 0 ? rounds * 1e6 / totalUs : 0;
  figures.answersPerSecond = host.statsUs > 0 ? host.statsCount * 1e6 / host.statsUs : 0;
  figures.ok = ok && host.statsCount == rounds;
  return figures;
}

int BarePeerMain(int rounds) {
  Server content;
  content.pipe = CreateListeningPipe(kBareContentPipe);
  if (content.pipe == INVALID_HANDLE_VALUE) return 1;
  ServeThread(&content);
  CloseHandle(content.pipe);

  HANDLE host = OpenWithRetry(kBareHostPipe);
  if (host == INVALID_HANDLE_VALUE) return 2;
  char answer[kAnswerBytes];
  std::memset(answer, 'a', sizeof answer);
  bool ok = true;
  for (int i = 0; ok && i < kWarmup; ++i) ok = WriteAndAwaitAck(host, answer, kAnswerBytes);
  const LARGE_INTEGER t0 = Now();
  for (int i = 0; ok && i < rounds; ++i) ok = WriteAndAwaitAck(host, answer, kAnswerBytes);
  const double us = Microseconds(t0, Now());
  char stats[64];
  const int n = std::snprintf(stats, sizeof stats, "S %.1f %d", us, rounds);
  ok = ok && WriteAndAwaitAck(host, stats, n + 1);
  CloseHandle(host);
  return ok ? 0 : 3;
}

}  // namespace lesson_bench

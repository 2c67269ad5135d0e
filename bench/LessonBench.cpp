// Round trip of one host command through the library, between two processes, next to a
// bare named-pipe ping-pong of the same byte counts. Prints its figures; not a test.
//
//   LessonBench.exe [rounds]
//
// The library's own progress and trace lines go to a temporary file in both processes
// (deleted at the end). Under Wine the NUL device and /dev/null count as character
// devices, which leaves the runtime's standard output unbuffered at about half a
// millisecond per line: that would measure Wine's console path, not the link.

#include "bench/LessonBench.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lesson_bench {

LARGE_INTEGER Now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t;
}

double Microseconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return double(f.QuadPart);
  }();
  return double(to.QuadPart - from.QuadPart) * 1e6 / frequency;
}

HANDLE StartPeer(const std::wstring& arguments) {
  wchar_t path[MAX_PATH];
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return nullptr;
  std::wstring commandLine = L"\"" + std::wstring(path) + L"\" " + arguments;

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = nul;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    std::fprintf(stderr, "LessonBench: cannot start the peer: %lu\n", error);
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

bool AwaitPeer(HANDLE process) {
  if (process == nullptr) return false;
  const bool ended = WaitForSingleObject(process, kWaitMs) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process, 1);
  CloseHandle(process);
  return ended;
}

}  // namespace lesson_bench

namespace {

using namespace lesson_bench;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = std::size_t(std::ceil(p * double(v.size())));
  if (rank == 0) rank = 1;
  return v[std::min(rank, v.size()) - 1];
}

// The library writes its lines to standard output; the figures go to the stream that
// standard output was before it was pointed at the file.
std::FILE* figures = stdout;

std::string OutputFile(const char* role) {
  char folder[MAX_PATH];
  const DWORD n = GetTempPathA(MAX_PATH, folder);
  return std::string(n > 0 && n < MAX_PATH ? folder : ".\\") + "LessonBench-" + role + "-" +
         std::to_string(GetCurrentProcessId()) + ".out";
}

// Returns the file that now receives standard output.
std::string RedirectLibraryOutput(const char* role, bool keepOriginal) {
  if (keepOriginal) {
    const int original = _dup(_fileno(stdout));
    if (original >= 0) figures = _fdopen(original, "w");
    if (figures == nullptr) figures = stderr;
  }
  const std::string path = OutputFile(role);
  if (std::freopen(path.c_str(), "w", stdout) == nullptr)
    std::fprintf(stderr, "LessonBench: standard output not redirected\n");
  return path;
}

// Closes the redirected standard output and deletes its file.
void DropLibraryOutput(const std::string& path) {
  std::fclose(stdout);
  DeleteFileA(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  if (argc >= 3 && std::strcmp(argv[1], "--bare-peer") == 0) {
    return BarePeerMain(std::atoi(argv[2]));
  }
  if (argc >= 3 && std::strcmp(argv[1], "--content-peer") == 0) {
    const std::string output = RedirectLibraryOutput("content", false);
    const int result = ContentPeerMain(std::atoi(argv[2]));
    DropLibraryOutput(output);
    return result;
  }
  if (argc >= 2) rounds = std::max(10, std::atoi(argv[1]));
  const std::string output = RedirectLibraryOutput("host", true);

  const Figures bare = RunBare(rounds);
  const Figures link = RunLink(rounds);
  DropLibraryOutput(output);
  if (!bare.ok || !link.ok) {
    std::fprintf(figures, "LessonBench: a run failed (bare %s, link %s)\n", bare.ok ? "ok" : "failed",
                 link.ok ? "ok" : "failed");
    std::fflush(figures);
    return 1;
  }

  const double bareMedian = Percentile(bare.roundTripUs, 0.5), bareP99 = Percentile(bare.roundTripUs, 0.99);
  const double linkMedian = Percentile(link.roundTripUs, 0.5), linkP99 = Percentile(link.roundTripUs, 0.99);
  std::fprintf(figures, "Lesson link round trip, %d rounds per run (%d-byte command, %d-byte ack)\n",
               rounds, kCommandBytes, kAckBytes);
  std::fprintf(figures, "%-34s %12s %12s %14s %14s\n", "", "median us", "p99 us", "commands/s",
               "answers/s");
  std::fprintf(figures, "%-34s %12.1f %12.1f %14.0f %14.0f\n", "OnCheckPoint through the library",
               linkMedian, linkP99, link.commandsPerSecond, link.answersPerSecond);
  std::fprintf(figures, "%-34s %12.1f %12.1f %14.0f %14.0f\n", "bare named-pipe ping-pong", bareMedian,
               bareP99, bare.commandsPerSecond, bare.answersPerSecond);
  std::fprintf(figures, "%-34s %12.2f %12.2f %14.2f %14.2f\n", "ratio library / bare",
               linkMedian / bareMedian, linkP99 / bareP99,
               link.commandsPerSecond / bare.commandsPerSecond,
               link.answersPerSecond / bare.answersPerSecond);
  std::fflush(figures);
  return 0;
}

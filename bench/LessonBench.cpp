// Round trip of one host command through the library, between two processes, next to a
// bare named-pipe ping-pong of the same byte counts. Prints its figures; not a test.
//
//   LessonBench.exe [rounds per side, default 4000]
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
#include <vector>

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

struct Measured {
  Measured(const char* n, Session& s) : name(n), session(s) {}
  const char* name;
  Session& session;
  std::vector<double> roundTripUs;
  double roundTripTotalUs = 0;
  double answerUs = 0;
  int answers = 0;
  bool ok = true;
};

constexpr int kBlock = 100;
constexpr int kWarmup = 200;

void RoundTrips(Measured& m, int count, bool record) {
  for (int i = 0; m.ok && i < count; ++i) {
    const LARGE_INTEGER t0 = Now();
    m.ok = m.session.RoundTrip(i);
    const double us = Microseconds(t0, Now());
    if (!record) continue;
    m.roundTripUs.push_back(us);
    m.roundTripTotalUs += us;
  }
}

void Answers(Measured& m, bool record) {
  double us = 0;
  if (m.ok) m.ok = m.session.AnswerBlock(us);
  if (!m.ok || !record) return;
  m.answerUs += us;
  m.answers += kBlock;
}

void PrintRow(const char* name, double median, double p99, double commands, double answers,
              const char* format) {
  std::fprintf(figures, format, name, median, p99, commands, answers);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--bare-peer") == 0) {
    return BarePeerMain(std::atoi(argv[2]));
  }
  if (argc >= 3 && std::strcmp(argv[1], "--content-peer") == 0) {
    const std::string output = RedirectLibraryOutput("content", false);
    const int result = ContentPeerMain(std::atoi(argv[2]));
    DropLibraryOutput(output);
    return result;
  }
  int rounds = 4000;
  if (argc >= 2) rounds = std::max(kBlock, std::atoi(argv[1]) / kBlock * kBlock);
  const std::string output = RedirectLibraryOutput("host", true);

  Measured link{"OnCheckPoint through the library", LinkSession()};
  Measured bare{"bare named-pipe ping-pong", BareSession()};
  bare.ok = bare.session.Start(kBlock);
  link.ok = link.session.Start(kBlock);
  for (Measured* m : {&bare, &link}) {
    RoundTrips(*m, kWarmup, false);
    Answers(*m, false);
  }
  // Alternating blocks, each side first in every other one.
  for (int block = 0; block < rounds / kBlock && bare.ok && link.ok; ++block) {
    Measured& first = block % 2 ? bare : link;
    Measured& second = block % 2 ? link : bare;
    RoundTrips(first, kBlock, true);
    RoundTrips(second, kBlock, true);
    Answers(first, true);
    Answers(second, true);
  }
  const bool stopped = link.session.Stop() & bare.session.Stop();
  DropLibraryOutput(output);
  if (!bare.ok || !link.ok || !stopped) {
    std::fprintf(figures, "LessonBench: a run failed (bare %s, link %s, stop %s)\n",
                 bare.ok ? "ok" : "failed", link.ok ? "ok" : "failed", stopped ? "ok" : "failed");
    std::fflush(figures);
    return 1;
  }

  double median[2], p99[2], commands[2], answers[2];
  int i = 0;
  for (Measured* m : {&link, &bare}) {
    median[i] = Percentile(m->roundTripUs, 0.5);
    p99[i] = Percentile(m->roundTripUs, 0.99);
    commands[i] = m->roundTripUs.size() * 1e6 / m->roundTripTotalUs;
    answers[i] = m->answers * 1e6 / m->answerUs;
    ++i;
  }
  std::fprintf(figures,
               "Lesson link: %d round trips and %d answers per side in alternating blocks of %d\n"
               "(%d-byte command, %d-byte answer, %d-byte acknowledgement)\n",
               rounds, rounds, kBlock, kCommandBytes, kAnswerBytes, kAckBytes);
  std::fprintf(figures, "%-34s %12s %12s %14s %14s\n", "", "median us", "p99 us", "commands/s",
               "answers/s");
  const char* values = "%-34s %12.1f %12.1f %14.0f %14.0f\n";
  PrintRow(link.name, median[0], p99[0], commands[0], answers[0], values);
  PrintRow(bare.name, median[1], p99[1], commands[1], answers[1], values);
  PrintRow("ratio library / bare", median[0] / median[1], p99[0] / p99[1],
           commands[0] / commands[1], answers[0] / answers[1], "%-34s %12.2f %12.2f %14.2f %14.2f\n");
  std::fflush(figures);
  return 0;
}

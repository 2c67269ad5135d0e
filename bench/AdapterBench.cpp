// What usage logging adds to one host command: the round trip of OnCheckPoint to a
// connected content application in a host process whose logger is initialised (each
// command builds, serialises and posts one event, which the send worker stores), next to
// the same round trip in a host process whose logger could not be initialised (every
// database name under c:\testbi is held open, so each command only prints the logger's
// refusal). Both kinds run in the same invocation, in alternating rounds. A third kind
// logs too but holds the database locked from another connection while it measures, so
// that the send worker only waits in its busy retry: what is left over the non-logging
// host is the event's cost on the commanding thread alone. A fourth kind does not log but
// runs plain SQLite inserts on a thread beside the commands: what storing costs the lesson
// link on this platform, whoever stores. Prints its figures; not a test.
//
//   AdapterBench.exe [commands per round, default 2000] [rounds per kind, default 4]
//                    [ms between commands, default 0]
//
// Back to back, the commands come far faster than events can be stored (each insert is its
// own synced transaction), so the send worker stores all through the timed loop. With a
// gap of some milliseconds each command finds the store idle, as in a lesson, where
// commands come seconds apart.
//
// Uses the fixed pipe names and c:\testbi: run it alone, for example under
//   flock /tmp/lumerin-pipes.lock flock /tmp/lumerin-testbi.lock scripts/wine-run ...
// Every process writes the library's lines into a file of its own (deleted at the end):
// under Wine, output to the NUL device is unbuffered and would dominate the figures.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "KestruneLumerin.h"

namespace {

constexpr DWORD kWaitMs = 60000;
constexpr int kWarmUp = 200;
const wchar_t kStorageDir[] = L"c:\\testbi";

std::wstring DatabaseName(int n) {
  return std::wstring(kStorageDir) + L"\\com.dravik.temra.education" +
         (n ? L"_" + std::to_wstring(n) : L"") + L".bilogclient";
}

void RemoveDatabases() {
  for (int n = 0; n <= 99; ++n) {
    DeleteFileW(DatabaseName(n).c_str());
    DeleteFileW((DatabaseName(n) + L"-journal").c_str());
  }
}

using Clock = std::chrono::steady_clock;

// Starts this program again with arguments; its output goes to outputFile.
HANDLE StartSelf(const std::wstring& arguments, const std::wstring& outputFile) {
  wchar_t path[MAX_PATH];
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return nullptr;
  std::wstring commandLine = L"\"" + std::wstring(path) + L"\" " + arguments;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!started) {
    std::fprintf(stderr, "AdapterBench: cannot start %ls: %lu\n", arguments.c_str(), error);
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

bool Await(HANDLE process, DWORD* code = nullptr) {
  if (process == nullptr) return false;
  const bool ended = WaitForSingleObject(process, kWaitMs) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process, 1);
  if (ended && code) GetExitCodeProcess(process, code);
  CloseHandle(process);
  return ended;
}

std::wstring TempFile(const wchar_t* stem) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + L"adapter-bench-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         stem + L".txt";
}

// ---- content application: counts checkpoints, closes once it has seen them all.

HANDLE allCheckpoints;
LONG remaining;

void __cdecl OnCheckpoint(void*, int) {
  if (InterlockedDecrement(&remaining) == 0) SetEvent(allCheckpoints);
}

int ContentMain(int expected) {
  allCheckpoints = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  remaining = expected;
  const ULONGLONG start = GetTickCount64();
  void* sdk = nullptr;
  bool linked = false;
  while (!linked && GetTickCount64() - start < kWaitMs) {
    sdk = createSDK();
    registerOnCheckpointCallback(nullptr, OnCheckpoint);
    linked = connect(sdk, 1);
    if (!linked) {
      notifyClose(sdk);
      Sleep(100);
    }
  }
  if (!linked) return 2;
  const bool all = WaitForSingleObject(allCheckpoints, kWaitMs) == WAIT_OBJECT_0;
  notifyClose(sdk);
  return all ? 0 : 3;
}

// ---- host: times its checkpoints, one by one.

HANDLE linked;
void __cdecl OnStatus(int connected) {
  if (connected) SetEvent(linked);
}

enum Kind { kLogged, kUnlogged, kStoreLocked, kPlainInserts, kKinds };
const wchar_t* const kKindNames[] = {L"logged", L"unlogged", L"locked", L"inserts"};

// Stand-in for the send worker without the logger: plain SQLite inserts of a record-sized
// row, each its own transaction as the store's are, into a file of its own, back to back
// until told to stop. What it adds to the non-logging host is what storing costs the
// lesson link on this platform, whoever stores.
struct InsertLoad {
  std::wstring file;
  volatile LONG stop = 0;
  LONG rows = 0;
};

DWORD WINAPI InsertLoop(void* param) {
  auto* load = static_cast<InsertLoad*>(param);
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  const std::string row(346, 'x');
  if (sqlite3_open16(load->file.c_str(), &db) == SQLITE_OK &&
      sqlite3_exec(db, "create table if not exists t(ts int, env text, content text);",
                   nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "insert into t values(?, 'production', ?);", -1, &insert,
                         nullptr) == SQLITE_OK) {
    while (!load->stop) {
      sqlite3_bind_int(insert, 1, int(GetTickCount()));
      sqlite3_bind_text(insert, 2, row.c_str(), int(row.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) == SQLITE_DONE) InterlockedIncrement(&load->rows);
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return 0;
}

// Once the send worker has made the database, takes its write lock for good (until the
// process ends): the worker's inserts then wait in their busy retry.
sqlite3* LockDatabase() {
  const ULONGLONG start = GetTickCount64();
  while (GetTickCount64() - start < kWaitMs) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2("c:\\testbi\\com.dravik.temra.education.bilogclient", &db,
                        SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "select count(*) from bi_logs;", nullptr, nullptr, nullptr) ==
            SQLITE_OK &&
        sqlite3_exec(db, "begin exclusive;", nullptr, nullptr, nullptr) == SQLITE_OK) {
      return db;
    }
    sqlite3_close(db);
    Sleep(20);
  }
  return nullptr;
}

int HostMain(Kind kind, int count, int gapMs, const std::wstring& resultFile) {
  std::vector<HANDLE> held;
  if (kind == kUnlogged || kind == kPlainInserts) {
    // Every name the logger could choose exists and is held open: its one init fails.
    CreateDirectoryW(kStorageDir, nullptr);
    for (int n = 0; n <= 99; ++n) {
      HANDLE h = CreateFileW(DatabaseName(n).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0,
                             nullptr);
      if (h == INVALID_HANDLE_VALUE) return 4;
      held.push_back(h);
    }
  }
  linked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_RunServer();
  // The checkpoints of the connection, the warm-up and the timed ones.
  HANDLE content = StartSelf(L"content " + std::to_wstring(1 + kWarmUp + count),
                             resultFile + L".content");
  if (content == nullptr || WaitForSingleObject(linked, kWaitMs) != WAIT_OBJECT_0) return 5;
  if (kind == kStoreLocked && LockDatabase() == nullptr) return 8;
  InsertLoad load;
  HANDLE loader = nullptr;
  if (kind == kPlainInserts) {
    load.file = resultFile + L".db";
    DeleteFileW(load.file.c_str());
    loader = CreateThread(nullptr, 0, InsertLoop, &load, 0, nullptr);
    if (loader == nullptr) return 9;
  }
  for (int i = 0; i < kWarmUp; ++i) IKestruneLumerin_OnCheckPoint(i);
  std::vector<double> us(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Clock::time_point from = Clock::now();
    IKestruneLumerin_OnCheckPoint(i);
    us[size_t(i)] = std::chrono::duration<double, std::micro>(Clock::now() - from).count();
    if (gapMs > 0) Sleep(DWORD(gapMs));
  }
  if (loader) {
    InterlockedExchange(&load.stop, 1);
    WaitForSingleObject(loader, kWaitMs);
    CloseHandle(loader);
    DeleteFileW(load.file.c_str());
    DeleteFileW((load.file + L"-journal").c_str());
    if (load.rows == 0) return 10;
  }
  DWORD code = 1;
  const bool contentDone = Await(content, &code) && code == 0;
  DeleteFileW((resultFile + L".content").c_str());
  FILE* out = _wfopen(resultFile.c_str(), L"w");
  if (out == nullptr) return 6;
  for (double v : us) std::fprintf(out, "%.3f\n", v);
  std::fclose(out);
  for (HANDLE h : held) CloseHandle(h);
  return contentDone ? 0 : 7;
}

// ---- coordinator.

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

bool RunHost(Kind kind, int count, int gapMs, std::vector<double>* all,
             std::vector<double>* medians) {
  RemoveDatabases();
  const std::wstring result = TempFile(kKindNames[kind]);
  HANDLE host = StartSelf(std::wstring(L"host ") + kKindNames[kind] + L" " +
                              std::to_wstring(count) + L" " + std::to_wstring(gapMs) +
                              L" \"" + result + L"\"",
                          result + L".host");
  DWORD code = 1;
  const bool ok = Await(host, &code) && code == 0;
  std::vector<double> round;
  if (FILE* in = _wfopen(result.c_str(), L"r")) {
    double v;
    while (std::fscanf(in, "%lf", &v) == 1) round.push_back(v);
    std::fclose(in);
  }
  DeleteFileW(result.c_str());
  DeleteFileW((result + L".host").c_str());
  RemoveDatabases();
  if (!ok || round.size() != size_t(count)) {
    std::fprintf(stderr, "AdapterBench: a %ls host failed (exit %lu)\n", kKindNames[kind], code);
    return false;
  }
  all->insert(all->end(), round.begin(), round.end());
  medians->push_back(Percentile(round, 0.5));
  return true;
}

int CoordinatorMain(int count, int rounds, int gapMs) {
  CreateDirectoryW(kStorageDir, nullptr);
  std::vector<double> all[kKinds], medians[kKinds];
  for (int r = 0; r < rounds; ++r) {
    // Rotate which kind goes first, so that a drift of the machine falls on all of them.
    for (int k = 0; k < kKinds; ++k) {
      const Kind kind = Kind((r + k) % kKinds);
      if (!RunHost(kind, count, gapMs, &all[kind], &medians[kind])) return 1;
    }
  }
  std::printf("OnCheckPoint round trip to a connected content application, %d commands x %d rounds per kind, ",
              count, rounds);
  if (gapMs > 0)
    std::printf("%d ms apart (each event stored before the next command)\n", gapMs);
  else
    std::printf("back to back (the send worker storing all the while)\n");
  std::printf("%-40s %9s %9s %9s %9s\n", "", "median", "mean", "p90", "p99");
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("%-40s %7.1fus %7.1fus %7.1fus %7.1fus\n", name, Percentile(v, 0.5), Mean(v),
                Percentile(v, 0.9), Percentile(v, 0.99));
  };
  row("logger initialised (one event stored)", all[kLogged]);
  row("logger init failed (no event)", all[kUnlogged]);
  row("logger initialised, database locked", all[kStoreLocked]);
  row("logger init failed, plain inserts beside", all[kPlainInserts]);
  const double base = Percentile(all[kUnlogged], 0.5);
  const double added = Percentile(all[kLogged], 0.5) - base;
  std::printf("logging adds %.1fus to the median round trip: %+.1f%% (goal: at most +10%%)\n",
              added, 100.0 * added / base);
  std::printf("  mean %+.1f%%; median of the rounds' medians %+.1f%%\n",
              100.0 * (Mean(all[kLogged]) - Mean(all[kUnlogged])) / Mean(all[kUnlogged]),
              100.0 * (Percentile(medians[kLogged], 0.5) - Percentile(medians[kUnlogged], 0.5)) /
                  Percentile(medians[kUnlogged], 0.5));
  const double callerOnly = Percentile(all[kStoreLocked], 0.5) - base;
  std::printf("  of which on the commanding thread alone (database locked): %.1fus, %+.1f%%\n",
              callerOnly, 100.0 * callerOnly / base);
  // The inserts run non-stop, paced or not: beside paced commands they mostly keep the
  // processes from idling, which says nothing about storing.
  if (gapMs == 0) {
    const double storing = Percentile(all[kPlainInserts], 0.5) - base;
    std::printf("  plain SQLite inserts on a thread beside a non-logging host add %.1fus, %+.1f%%\n",
                storing, 100.0 * storing / base);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring role = argc > 1 ? argv[1] : L"";
  if (role == L"content" && argc > 2) return ContentMain(_wtoi(argv[2]));
  if (role == L"host" && argc > 5) {
    const std::wstring name = argv[2];
    const Kind kind = name == kKindNames[kUnlogged] ? kUnlogged
                      : name == kKindNames[kStoreLocked] ? kStoreLocked
                      : name == kKindNames[kPlainInserts] ? kPlainInserts
                                                         : kLogged;
    return HostMain(kind, _wtoi(argv[3]), _wtoi(argv[4]), argv[5]);
  }
  const int count = argc > 1 ? std::max(100, _wtoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, _wtoi(argv[2])) : 4;
  const int gapMs = argc > 3 ? std::max(0, _wtoi(argv[3])) : 0;
  return CoordinatorMain(count, rounds, gapMs);
}

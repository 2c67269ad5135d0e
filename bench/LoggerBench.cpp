// The logger front on the caller's thread and end to end. Prints its figures; run by hand
// under Wine:
// - events stored per second end to end (commit to row) next to plain autocommit SQLite
//   inserts of the same records into a twin database, in interleaved rounds, both tables
//   well below the 10000 rows at which the overflow trigger starts deleting;
// - the cost of BiEvent::commit on the committing thread (median, p99), with 1 and 4
//   threads committing, first with the database free, then while another connection holds
//   it locked: a commit never waits for the database, so the two should match;
// - heap bytes per event waiting in the send worker's queue.
#include <windows.h>

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "analytics/BiEvent.h"
#include "analytics/BiLogStore.h"
#include "analytics/BiLogger.h"
#include "analytics/BiTaskWorker.h"
#include "common/Utf8.h"


namespace {

// Bytes in use on the C runtime's heap, where every C++ allocation lands.
long long HeapBytesInUse() {
  long long used = 0;
  _HEAPINFO entry = {};
  while (_heapwalk(&entry) == _HEAPOK)
    if (entry._useflag == _USEDENTRY) used += (long long)entry._size;
  return used;
}

double Now() {
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(freq.QuadPart);
}

class SignalTask : public BiTaskBase {
 public:
  explicit SignalTask(HANDLE h) : h_(h) {}
  void execute(BiLogStore*, const std::atomic<bool>*) override { SetEvent(h_); }

 private:
  HANDLE h_;
};

// Waits until the send worker has run everything posted so far.
bool DrainSendWorker() {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  biSendWorker.post(new SignalTask(done));
  const bool ok = WaitForSingleObject(done, 120000) == WAIT_OBJECT_0;
  CloseHandle(done);
  return ok;
}

BiEvent* NewEvent(int i) {
  BiEvent* event = BiLogger::createEvent("lumerin_sdk");
  event->setString("a0", "com.dravik.temra.education")->setString("ev", "checkpoint");
  event->setInt("n", i);
  return event;
}

struct Spread {
  double median, p99;
};

// Each of threads commits perThread events; the time of every commit call, in seconds.
Spread TimeCommits(int threads, int perThread) {
  std::vector<std::vector<double>> times(static_cast<size_t>(threads));
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      times[size_t(t)].reserve(size_t(perThread));
      while (!go.load()) {
      }
      for (int i = 0; i < perThread; ++i) {
        BiEvent* event = NewEvent(i);
        const double start = Now();
        event->commit();
        times[size_t(t)].push_back(Now() - start);
        deleteEvent(event);
      }
    });
  }
  go = true;
  for (auto& th : pool) th.join();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

// Another connection that holds the database locked against writers while it lives.
struct Locker {
  sqlite3* db = nullptr;
  explicit Locker(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK)
      std::printf("could not lock the database\n");
  }
  ~Locker() {
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

// A twin of the logger's database, with the same schema (and its overflow trigger), made
// by a store of its own.
sqlite3* OpenTwin(const std::string& path) {
  const std::string loggers = BiLogStore::databasePath;
  BiLogStore::databasePath = path;
  {
    BiLogStore maker;
    maker.open();
  }
  BiLogStore::databasePath = loggers;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  return db;
}

// The store's insert without the store: prepare, bind, step, finalise, autocommit.
void PlainInsert(sqlite3* db, const std::string& content) {
  const std::string sql = "insert into bi_logs(timestamp, environment, content) values(" +
                          std::to_string((long long)_time64(nullptr)) + ", ?, ?);";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return;
  sqlite3_bind_text(stmt, 1, "default", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, content.c_str(), -1, SQLITE_STATIC);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
}

}  // namespace

int main(int argc, char** argv) {
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = 10, perRound = argc > 2 ? std::atoi(argv[2]) : 100;

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::string dir = WideToUtf8(temp) + "lumerin_logger_bench_" +
                          std::to_string(GetCurrentProcessId()) + "\\";
  CreateDirectoryW(Utf8ToWide(dir).c_str(), nullptr);
  if (!BiLogger::init(1, "com.dravik.temra.bench", dir)) return 1;
  const std::string path = BiLogStore::databasePath;

  // Warm up: the worker's thread and connection exist, the database file too.
  BiEvent* first = NewEvent(0);
  first->commit();
  const std::string sample = first->buildRecord();
  deleteEvent(first);
  DrainSendWorker();
  std::printf("record of %u bytes\n", unsigned(sample.size()));

  // End to end against plain inserts, in interleaved rounds.
  sqlite3* twin = OpenTwin(dir + "twin.db");
  double loggerSeconds = 0, plainSeconds = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool loggerTurn = (pass == 0) == (r % 2 == 0);
      const double start = Now();
      if (loggerTurn) {
        for (int i = 0; i < perRound; ++i) {
          BiEvent* event = NewEvent(i);
          event->commit();
          deleteEvent(event);
        }
        DrainSendWorker();
        loggerSeconds += Now() - start;
      } else {
        for (int i = 0; i < perRound; ++i) PlainInsert(twin, sample);
        plainSeconds += Now() - start;
      }
    }
  }
  sqlite3_close(twin);
  const double loggerRate = rounds * perRound / loggerSeconds;
  const double plainRate = rounds * perRound / plainSeconds;
  std::printf("stored end to end %9.1f events/s\n", loggerRate);
  std::printf("plain SQLite      %9.1f inserts/s\n", plainRate);
  std::printf("ratio %.3f (goal at least 0.8)\n", loggerRate / plainRate);

  std::printf("commit cost on the caller's thread, %d commits per thread:\n", perThread);
  for (int threads : {1, 4}) {
    const Spread free = TimeCommits(threads, perThread);
    DrainSendWorker();
    Spread locked;
    {
      Locker lock(path);
      locked = TimeCommits(threads, perThread);
    }
    DrainSendWorker();
    std::printf("  %d thread(s): free   median %7.2f us  p99 %7.2f us\n", threads,
                free.median * 1e6, free.p99 * 1e6);
    std::printf("  %d thread(s): locked median %7.2f us  p99 %7.2f us  (locked p99 / free p99 "
                "= %.2f, goal at most 1.5)\n",
                threads, locked.median * 1e6, locked.p99 * 1e6, locked.p99 / free.p99);
  }

  // Memory per queued event: the worker is held on a locked database while events queue.
  {
    const int queued = 1000;
    Locker lock(path);
    BiEvent* one = NewEvent(0);
    one->commit();  // the worker takes this one and waits on the lock
    deleteEvent(one);
    Sleep(100);
    const long long before = HeapBytesInUse();
    for (int i = 0; i < queued; ++i) {
      BiEvent* event = NewEvent(i);
      event->commit();
      deleteEvent(event);
    }
    const long long after = HeapBytesInUse();
    std::printf("memory per queued event: %.1f bytes of heap (record %u bytes)\n",
                double(after - before) / queued, unsigned(sample.size()));
  }
  DrainSendWorker();
  return 0;
}

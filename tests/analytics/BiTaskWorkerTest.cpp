// The task workers: one thread started by the first post and reused, tasks in posting
// order from many threads, a single thread when first posts race, no thread and no
// database without a post, and the bounded orderly stop.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/BiEvent.h"
#include "analytics/BiLogStore.h"
#include "analytics/BiLogger.h"
#include "analytics/BiTaskSend.h"
#include "analytics/BiTaskWorker.h"
#include "common/TaskQueue.h"
#include "tests/analytics/BiLoggerTestUtil.h"

namespace {

using namespace logger_test;

void SpinMicros(int us) {
  LARGE_INTEGER f, start, now;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&start);
  do {
    QueryPerformanceCounter(&now);
  } while ((now.QuadPart - start.QuadPart) * 1000000 < us * f.QuadPart);
}

int ThreadsOfThisProcess() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snap);
  return count;
}

// What the tasks of one test saw; written on the worker's thread, read by the test after a
// bounded wait on done, which the last task's deletion signals.
struct Trace {
  explicit Trace(int expected) : remaining(expected) {}
  std::vector<DWORD> threads;
  std::vector<BiLogStore*> stores;
  std::vector<int> order;
  std::atomic<int> deleted{0};
  std::atomic<int> remaining;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

class TraceTask : public BiTaskBase {
 public:
  TraceTask(Trace* trace, int id, DWORD sleepMs = 0) : trace_(trace), id_(id), sleepMs_(sleepMs) {}
  ~TraceTask() override {
    ++trace_->deleted;
    if (--trace_->remaining == 0) SetEvent(trace_->done);
  }
  void execute(BiLogStore* store, const std::atomic<bool>*) override {
    if (sleepMs_) Sleep(sleepMs_);  // ignores the stop flag on purpose: a busy task
    trace_->threads.push_back(GetCurrentThreadId());
    trace_->stores.push_back(store);
    trace_->order.push_back(id_);
  }

 private:
  Trace* trace_;
  int id_;
  DWORD sleepMs_;
};

TEST(Worker, FirstPostStartsTheThreadAndLaterPostsReuseIt) {
  BiTaskWorker worker;
  EXPECT_FALSE(worker.hasThread());
  Trace trace(3);
  worker.post(new TraceTask(&trace, 1, 100));
  EXPECT_TRUE(worker.hasThread());
  worker.post(new TraceTask(&trace, 2));  // while the first runs: no further post needed
  Sleep(50);  // the thread is idle on its event now; the next post wakes it
  worker.post(new TraceTask(&trace, 3));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(trace.done, 10000));
  ASSERT_EQ(3u, trace.threads.size());
  EXPECT_EQ(std::vector<int>({1, 2, 3}), trace.order);
  EXPECT_NE(GetCurrentThreadId(), trace.threads[0]);
  EXPECT_EQ(trace.threads[0], trace.threads[1]);
  EXPECT_EQ(trace.threads[0], trace.threads[2]);
  EXPECT_EQ(trace.stores[0], trace.stores[2]);
}

TEST(Worker, RacingFirstPostsStartOneThread) {
  constexpr int kWorkers = 40;
  const int before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<BiTaskWorker>> workers;
  std::vector<std::unique_ptr<Trace>> traces;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back(new BiTaskWorker);
    traces.emplace_back(new Trace(2));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto poster = [&](int id) {
      ++ready;
      while (!go.load()) {
      }
      workers[i]->post(new TraceTask(traces[i].get(), id));
    };
    std::thread a(poster, 1), b(poster, 2);
    while (ready.load() < 2) {
    }
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(traces[i]->done, 10000)) << "worker " << i;
    EXPECT_EQ(traces[i]->threads[0], traces[i]->threads[1]);
  }
  // The posters have ended; what is left is one thread per worker.
  EXPECT_EQ(before + kWorkers, ThreadsOfThisProcess());
}

TEST(Worker, NeverPostedStartsNoThreadAndOpensNoDatabase) {
  BiLogStore::databasePath = MakeTempDir("never") + "never.bilogclient";
  {
    BiTaskWorker worker;
    EXPECT_FALSE(worker.hasThread());
  }
  EXPECT_FALSE(FileExists(BiLogStore::databasePath));

  // The first task that uses the store opens it, on the worker's thread.
  BiTaskWorker worker;
  worker.post(new BiTaskSend("default", "{}\n"));
  ASSERT_TRUE(Drain(worker, 20000));
  EXPECT_EQ(1, CountRows(BiLogStore::databasePath));
}

// An insert that fails (the database stays locked past the store's busy retry) loses that
// record with the store's message; the worker goes on with the next one.
TEST(Worker, FailedInsertIsReportedAndTheNextRecordIsStored) {
  BiLogStore::databasePath = MakeTempDir("locked") + "locked.bilogclient";
  BiTaskWorker worker;
  worker.post(new BiTaskSend("default", "{\"n\":1}\n"));
  ASSERT_TRUE(Drain(worker, 20000));

  sqlite3* locker = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(BiLogStore::databasePath.c_str(), &locker,
                                       SQLITE_OPEN_READWRITE, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(locker, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
  testing::internal::CaptureStderr();
  worker.post(new BiTaskSend("default", "{\"n\":2}\n"));
  const bool lostOne = Drain(worker, 20000);
  const std::string err = testing::internal::GetCapturedStderr();
  sqlite3_exec(locker, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  ASSERT_TRUE(lostOne);
  EXPECT_EQ("save log fail, result = 5, retry = 30\n", err);

  worker.post(new BiTaskSend("default", "{\"n\":3}\n"));
  ASSERT_TRUE(Drain(worker, 20000));
  const std::vector<Row> rows = ReadRows(BiLogStore::databasePath);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("{\"n\":3}\n", rows[1].content);
}

TEST(Worker, StoppedWorkerDeletesWhatIsPosted) {
  BiTaskWorker worker;
  EXPECT_TRUE(worker.stop());
  Trace trace(1);
  worker.post(new TraceTask(&trace, 1));
  EXPECT_EQ(1, trace.deleted.load());
  EXPECT_TRUE(trace.threads.empty());
  EXPECT_FALSE(worker.hasThread());
}

// A sleeping consumer is woken by exactly the first push after it parked; a push onto an
// awake consumer, or one that came before the park, sends no signal.
TEST(Queue, OnlyThePushAfterAParkIsToldToWake) {
  TaskQueue<int> queue;
  int a = 1, b = 2;
  bool wake = true;
  ASSERT_TRUE(queue.push(&a, &wake));
  EXPECT_FALSE(wake) << "the consumer never parked";
  EXPECT_FALSE(queue.parkIfEmpty()) << "an item is waiting: pop it instead";
  EXPECT_EQ(&a, queue.tryPop());
  EXPECT_TRUE(queue.parkIfEmpty());
  ASSERT_TRUE(queue.push(&a, &wake));
  EXPECT_TRUE(wake);
  ASSERT_TRUE(queue.push(&b, &wake));
  EXPECT_FALSE(wake) << "one signal per park";
  EXPECT_EQ(&a, queue.tryPop());
  EXPECT_EQ(&b, queue.tryPop());
  EXPECT_EQ(nullptr, queue.tryPop());
  // A spurious wake-up (the consumer pops without having been signalled) unparks it too.
  EXPECT_TRUE(queue.parkIfEmpty());
  EXPECT_EQ(nullptr, queue.tryPop());
  ASSERT_TRUE(queue.push(&a, &wake));
  EXPECT_FALSE(wake);
  EXPECT_EQ(&a, queue.tryPop());
}

// Posts race with the thread running dry and parking. In each wave, every thread posts a
// short burst; then one of them waits until all of those have run and posts once more at
// that very moment, with a varying delay: no later post can rescue that task if its wake-up
// was lost. Every task must have run within a bound after each wave.
TEST(Worker, BurstsWithPausesAreNeverLeftWaiting) {
  constexpr int kThreads = 4, kWaves = 2000;
  struct CountTask : BiTaskBase {
    CountTask(std::atomic<int>* ran, int spinUs) : ran_(ran), spinUs_(spinUs) {}
    void execute(BiLogStore*, const std::atomic<bool>*) override {
      SpinMicros(spinUs_);
      ++*ran_;
    }
    std::atomic<int>* ran_;
    int spinUs_;
  };
  auto burstOf = [](int w, int t) { return 1 + (w + t) % 3; };
  int burstsBefore[kWaves + 1] = {0};  // tasks posted in the waves before w, closers included
  for (int w = 0; w < kWaves; ++w) {
    int n = 1;
    for (int t = 0; t < kThreads; ++t) n += burstOf(w, t);
    burstsBefore[w + 1] = burstsBefore[w] + n;
  }
  BiTaskWorker worker;
  std::atomic<int> ran{0}, wave{-1};
  std::atomic<bool> quit{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int seen = -1;;) {
        int w;
        while ((w = wave.load()) == seen && !quit.load()) SwitchToThread();
        if (quit.load()) return;
        seen = w;
        for (int i = 0; i < burstOf(w, t); ++i) worker.post(new CountTask(&ran, (w + i) % 3 * 10));
        if (t != w % kThreads) continue;
        // The closer: right when the thread has run everything else.
        const int before = burstsBefore[w + 1] - 1;
        const ULONGLONG start = GetTickCount64();
        while (ran.load() < before && GetTickCount64() - start < 5000) {
        }
        for (volatile int spin = (w * 37) % 200; spin > 0; spin = spin - 1) {
        }
        worker.post(new CountTask(&ran, 0));
      }
    });
  }
  for (int w = 0; w < kWaves; ++w) {
    wave = w;
    const ULONGLONG start = GetTickCount64();
    while (ran.load() < burstsBefore[w + 1] && GetTickCount64() - start < 5000) SwitchToThread();
    if (ran.load() < burstsBefore[w + 1]) {
      ADD_FAILURE() << "wave " << w << ": " << burstsBefore[w + 1] - ran.load()
                    << " tasks left waiting";
      break;
    }
  }
  quit = true;
  for (auto& p : posters) p.join();
}

// Eight threads commit 1000 events each at the same moment, far faster than the send worker
// stores them: every record is stored, each thread's in its order.
TEST(Worker, BurstFromEightThreadsIsStoredCompletelyAndInOrder) {
  UseUnreachableDevicePlatform();
  ASSERT_TRUE(BiLogger::init(1, UniqueAppId("burst"), MakeTempDir("burst")));
  constexpr int kThreads = 8, kEach = 1000;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (!go.load()) {
      }
      for (int i = 0; i < kEach; ++i) {
        BiEvent* event = BiLogger::createEvent("lumerin_sdk");
        event->setInt("thr", t)->setInt("seq", i)->commit();
        deleteEvent(event);
      }
    });
  }
  while (ready.load() < kThreads) {
  }
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(Drain(biSendWorker, 100000));

  const std::vector<Row> rows = ReadRows(BiLogStore::databasePath);
  ASSERT_EQ(size_t(kThreads * kEach), rows.size());
  std::vector<int> next(kThreads, 0);
  const std::regex fields("\"seq\":([0-9]+),.*\"thr\":([0-9]+),");
  for (const Row& row : rows) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(row.content, m, fields)) << row.content;
    const int seq = std::stoi(m[1]), thr = std::stoi(m[2]);
    ASSERT_EQ(next[thr], seq) << "thread " << thr << " out of order";
    ++next[thr];
  }
  EXPECT_FALSE(biFlushWorker.hasThread());
}

// The stop waits for the running task, runs nothing more, and closes the connection: the
// database file can be deleted afterwards (SQLite holds it without delete sharing).
TEST(Worker, StopFinishesTheRunningTaskAndClosesTheStore) {
  BiLogStore::databasePath = MakeTempDir("stop") + "stop.bilogclient";
  Trace trace(2);
  auto worker = std::make_unique<BiTaskWorker>();
  worker->post(new BiTaskSend("default", "{\"n\":1}\n"));
  ASSERT_TRUE(Drain(*worker, 20000));
  worker->post(new TraceTask(&trace, 1, 300));
  worker->post(new TraceTask(&trace, 2));
  Sleep(50);  // the first task is running
  const ULONGLONG start = GetTickCount64();
  worker.reset();
  const ULONGLONG took = GetTickCount64() - start;
  EXPECT_GE(took, 200u);
  EXPECT_LT(took, 2000u);
  EXPECT_EQ(std::vector<int>({1}), trace.order);
  EXPECT_EQ(2, trace.deleted.load()) << "the queued task is discarded";
  EXPECT_EQ(1, CountRows(BiLogStore::databasePath));
  EXPECT_TRUE(DeleteFileW(Utf8ToWide(BiLogStore::databasePath).c_str()));
}

// A task that outlasts the bound: the destructor returns when the bound passes and leaves
// the thread's state alive, so the task ends normally afterwards and the thread with it.
TEST(Worker, StopReturnsAtItsBoundWhileATaskOutlastsIt) {
  auto* trace = new Trace(2);  // kept: the abandoned queue still holds a task of it
  auto worker = std::make_unique<BiTaskWorker>(300);
  worker->post(new TraceTask(trace, 1, 1500));
  worker->post(new TraceTask(trace, 2));
  Sleep(50);
  const ULONGLONG start = GetTickCount64();
  worker.reset();
  const ULONGLONG took = GetTickCount64() - start;
  EXPECT_GE(took, 250u);
  EXPECT_LT(took, 1200u);
  // The busy task runs to its end on memory that is still there; nothing after it runs.
  for (int i = 0; i < 300 && trace->deleted.load() < 1; ++i) Sleep(10);
  EXPECT_EQ(1, trace->deleted.load());
  EXPECT_EQ(std::vector<int>({1}), trace->order);
}

}  // namespace

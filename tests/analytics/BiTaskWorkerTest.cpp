// The task workers: one thread started by the first post and reused, tasks in posting
// order from many threads, a single thread when first posts race, no thread and no
// database without a post, and the bounded orderly stop. Tasks that must be running at a
// given moment hold at a gate that the test opens.
#include <windows.h>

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

// A gate that a task holds at: the test knows when the task runs and decides when it ends.
struct Gate {
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE open = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool WaitEntered() { return WaitForSingleObject(entered, 20000) == WAIT_OBJECT_0; }
  void Open() { SetEvent(open); }
};

// What the tasks of one test saw; written on the worker's thread, read by the test after a
// bounded wait for the tasks' deletions (each one releases deletions once).
struct Trace {
  std::vector<DWORD> threads;
  std::vector<BiLogStore*> stores;
  std::vector<int> order;
  std::atomic<int> deleted{0};
  HANDLE deletions = CreateSemaphoreW(nullptr, 0, 1 << 20, nullptr);
  // True once count more tasks have been deleted.
  bool WaitDeleted(int count) {
    for (int i = 0; i < count; ++i) {
      if (WaitForSingleObject(deletions, 20000) != WAIT_OBJECT_0) return false;
    }
    return true;
  }
};

class TraceTask : public BiTaskBase {
 public:
  TraceTask(Trace* trace, int id, Gate* gate = nullptr) : trace_(trace), id_(id), gate_(gate) {}
  ~TraceTask() override {
    ++trace_->deleted;
    ReleaseSemaphore(trace_->deletions, 1, nullptr);
  }
  void execute(BiLogStore* store, const std::atomic<bool>*) override {
    trace_->threads.push_back(GetCurrentThreadId());
    trace_->stores.push_back(store);
    trace_->order.push_back(id_);
    if (gate_) {  // ignores the stop flag on purpose: a busy task
      SetEvent(gate_->entered);
      WaitForSingleObject(gate_->open, 60000);
    }
  }

 private:
  Trace* trace_;
  int id_;
  Gate* gate_;
};

TEST(Worker, FirstPostStartsTheThreadAndLaterPostsReuseIt) {
  BiTaskWorker worker;
  EXPECT_FALSE(worker.hasThread());
  Trace trace;
  Gate gate;
  worker.post(new TraceTask(&trace, 1, &gate));
  EXPECT_TRUE(worker.hasThread());
  ASSERT_TRUE(gate.WaitEntered());
  worker.post(new TraceTask(&trace, 2));  // while the first runs: no further post needed
  gate.Open();
  ASSERT_TRUE(trace.WaitDeleted(2));
  // The thread has run dry; the next post wakes it.
  worker.post(new TraceTask(&trace, 3));
  ASSERT_TRUE(trace.WaitDeleted(1));
  ASSERT_EQ(3u, trace.threads.size());
  EXPECT_EQ(std::vector<int>({1, 2, 3}), trace.order);
  EXPECT_NE(GetCurrentThreadId(), trace.threads[0]);
  EXPECT_EQ(trace.threads[0], trace.threads[1]);
  EXPECT_EQ(trace.threads[0], trace.threads[2]);
  EXPECT_EQ(trace.stores[0], trace.stores[2]);
}

// Two first posts at the same moment: one thread runs both, and every later task of that
// worker. A second thread started by the losing post would wait on the same worker and
// take some of the later tasks.
TEST(Worker, RacingFirstPostsStartOneThread) {
  constexpr int kWorkers = 40, kLater = 4;
  for (int i = 0; i < kWorkers; ++i) {
    SCOPED_TRACE("worker " + std::to_string(i));
    BiTaskWorker worker;
    Trace trace;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto poster = [&](int id) {
      ++ready;
      while (!go.load()) {
      }
      worker.post(new TraceTask(&trace, id));
    };
    std::thread a(poster, 1), b(poster, 2);
    while (ready.load() < 2) {
    }
    go = true;
    a.join();
    b.join();
    ASSERT_TRUE(trace.WaitDeleted(2));
    for (int n = 0; n < kLater; ++n) {
      worker.post(new TraceTask(&trace, 3 + n));
      ASSERT_TRUE(trace.WaitDeleted(1));
    }
    ASSERT_EQ(size_t(2 + kLater), trace.threads.size());
    for (DWORD thread : trace.threads) EXPECT_EQ(trace.threads[0], thread);
  }
}

TEST(Worker, NeverPostedStartsNoThreadAndOpensNoDatabase) {
  LoggerDir dir("never");
  BiLogStore::databasePath = dir.dir() + "never.bilogclient";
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
  LoggerDir dir("locked");
  BiLogStore::databasePath = dir.dir() + "locked.bilogclient";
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
  Trace trace;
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

// Eight threads commit 300 events each at the same moment, far faster than the send worker
// stores them (one transaction each, some milliseconds under Wine, many more with every
// core busy): every record is stored, each thread's in its order.
TEST(Worker, BurstFromEightThreadsIsStoredCompletelyAndInOrder) {
  UseUnreachableDevicePlatform();
  LoggerDir dir("burst");
  ASSERT_TRUE(BiLogger::init(1, UniqueAppId("burst"), dir.dir()));
  constexpr int kThreads = 8, kEach = 300;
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

// Runs the worker's stop (its destructor) on a thread of its own, so that the test can
// watch it while a task holds the worker's thread.
class StopInBackground {
 public:
  explicit StopInBackground(std::unique_ptr<BiTaskWorker> worker) : worker_(std::move(worker)) {
    thread_ = std::thread([this] {
      start_ = GetTickCount64();
      worker_.reset();
      took_ = GetTickCount64() - start_;
      SetEvent(returned_);
    });
  }
  ~StopInBackground() { thread_.join(); }
  bool WaitReturned(DWORD ms) { return WaitForSingleObject(returned_, ms) == WAIT_OBJECT_0; }
  ULONGLONG took() const { return took_; }

 private:
  std::unique_ptr<BiTaskWorker> worker_;
  HANDLE returned_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ULONGLONG start_ = 0, took_ = 0;
  std::thread thread_;
};

// The stop waits for the running task, runs nothing more, and closes the connection: the
// database file can be deleted afterwards (SQLite holds it without delete sharing). Its
// bound is far away, so only the task's end can let it return.
TEST(Worker, StopFinishesTheRunningTaskAndClosesTheStore) {
  LoggerDir dir("stop");
  BiLogStore::databasePath = dir.dir() + "stop.bilogclient";
  Trace trace;
  Gate gate;
  auto worker = std::make_unique<BiTaskWorker>(600000);
  worker->post(new BiTaskSend("default", "{\"n\":1}\n"));
  ASSERT_TRUE(Drain(*worker, 20000));
  worker->post(new TraceTask(&trace, 1, &gate));
  worker->post(new TraceTask(&trace, 2));
  ASSERT_TRUE(gate.WaitEntered());
  {
    StopInBackground stop(std::move(worker));
    EXPECT_FALSE(stop.WaitReturned(200)) << "the stop did not wait for the running task";
    gate.Open();
    ASSERT_TRUE(stop.WaitReturned(30000));
  }
  EXPECT_EQ(std::vector<int>({1}), trace.order);
  EXPECT_EQ(2, trace.deleted.load()) << "the queued task is discarded";
  EXPECT_EQ(1, CountRows(BiLogStore::databasePath));
  EXPECT_TRUE(DeleteFileW(Utf8ToWide(BiLogStore::databasePath).c_str()));
}

// A task that outlasts the bound: the stop returns when the bound passes and leaves the
// thread's state alive, so the task ends normally afterwards and the thread with it.
TEST(Worker, StopReturnsAtItsBoundWhileATaskOutlastsIt) {
  constexpr DWORD kBoundMs = 500;
  auto* trace = new Trace;  // kept: the abandoned queue still holds a task of it
  auto* gate = new Gate;    // kept: the task may still wait on it after a failed assertion
  auto worker = std::make_unique<BiTaskWorker>(kBoundMs);
  worker->post(new TraceTask(trace, 1, gate));
  worker->post(new TraceTask(trace, 2));
  ASSERT_TRUE(gate->WaitEntered());
  {
    StopInBackground stop(std::move(worker));
    // The task never ends by itself: only the bound can end the wait. A wide margin over
    // the bound, as the machine may be loaded.
    const bool returned = stop.WaitReturned(kBoundMs + 10000);
    if (!returned) gate->Open();  // let the test end
    ASSERT_TRUE(returned) << "the stop did not return at its bound";
    // GetTickCount64 may step by up to a timer tick below what the wait lasted.
    EXPECT_GE(stop.took() + 20, ULONGLONG(kBoundMs));
  }
  gate->Open();
  ASSERT_TRUE(trace->WaitDeleted(1));
  EXPECT_EQ(1, trace->deleted.load());
  EXPECT_EQ(std::vector<int>({1}), trace->order);
}

}  // namespace

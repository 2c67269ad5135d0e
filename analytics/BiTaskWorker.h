#pragma once

#include <windows.h>

#include <atomic>

#include "analytics/BiLogStore.h"
#include "analytics/BiTaskBase.h"
#include "common/TaskQueue.h"

// A background worker: a queue of heap tasks run one at a time, in posting order, by one
// thread that the first post starts, with the worker's own event store connection.
//
// Stopping (the destructor, or stop()): new tasks are refused, the thread finishes the task
// it is running, runs no further one and ends; the tasks still queued are discarded. The
// wait for the thread has a bound, because the destructor runs while the library is
// unloaded, under the loader lock, where a thread can never finish exiting: the thread
// therefore reports its end through an event of its own before it exits. When the bound
// passes, the state the thread uses (queue, store, handles) is left alive, never freed under
// a thread that may still touch it. When the thread is already gone (the process is
// exiting), the connection is closed only if the thread died outside a task, so that no
// lock inside SQLite or the queue can be held by a dead thread.
class BiTaskWorker {
 public:
  // Bound of the stop's wait: one task's longest busy retry (about 3 s) and some margin.
  static constexpr DWORD kDefaultStopWaitMs = 4000;

  explicit BiTaskWorker(DWORD stopWaitMs = kDefaultStopWaitMs);
  ~BiTaskWorker();
  BiTaskWorker(const BiTaskWorker&) = delete;
  BiTaskWorker& operator=(const BiTaskWorker&) = delete;

  // Takes ownership of task and returns at once; safe from any thread. A stopped worker,
  // or one whose event could not be created, deletes the task instead of queueing it.
  void post(BiTaskBase* task);

  // The thread: waits on the event and runs what is queued until the stop flag is set.
  // param is a heap BiTaskThreadParam, freed here.
  static DWORD WINAPI threadProc(LPVOID param);

  // Orderly stop (see above). True when no thread can use the worker's state any more.
  bool stop();

  // True once the thread has been started.
  bool hasThread() const { return threadState_.load(std::memory_order_acquire) == kRunning; }

 private:
  // What the thread uses; on the heap so that it can outlive the worker when the thread
  // does not end within the bound.
  struct Shared {
    HANDLE event = nullptr;   // auto-reset, signalled by a post onto a parked thread
    HANDLE exited = nullptr;  // manual-reset, set by the thread when it has left its loop
    std::atomic<bool> stop{false};
    std::atomic<bool> busy{false};  // the thread is inside the queue or a task
    TaskQueue<BiTaskBase> queue;
    BiLogStore store;
    ~Shared();
  };

  enum : int { kNoThread = 0, kStarting = 1, kRunning = 2 };

  void startThread();

  std::atomic<HANDLE> thread_{nullptr};
  std::atomic<int> threadState_{kNoThread};
  Shared* shared_;
  DWORD stopWaitMs_;
};

// The two workers, built at load in this order: the send worker stores each committed
// event record; the flush worker uploads what is stored.
extern BiTaskWorker biSendWorker;
extern BiTaskWorker biFlushWorker;

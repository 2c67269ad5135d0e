#pragma once

#include <windows.h>

#include <atomic>

#include "analytics/BiLogStore.h"
#include "analytics/BiTaskBase.h"
#include "common/LibraryThread.h"
#include "common/TaskQueue.h"

// A background worker: a queue of heap tasks run one at a time, in posting order, by one
// thread that the first post starts, with the worker's own event store connection.
//
// Stopping (stop(), the library's unload, the destructor): new tasks are refused, the thread
// finishes the task it is running, runs no further one and ends; the tasks still queued are
// discarded. The wait for the thread has a bound (it is a LibraryThread, so it can report
// its end under the loader lock). When the bound passes, the state the thread uses (queue,
// store, handles) is left alive, never freed under a thread that may still touch it. At
// the DLL's process exit nothing is waited for or freed; in a program that links the
// client statically, whose exit has already ended the thread, the state is freed only if
// the thread died outside a task, so that no lock inside SQLite or the queue can be held
// by a dead thread.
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
  static void threadProc(void* param);

  // Orderly stop (see above), within the worker's own bound. True when no thread can use
  // the worker's state any more.
  bool stop();
  // The same in two steps, so that one caller can stop several workers within one bound:
  // refuse tasks and wake the thread; then wait for it until the deadline.
  void requestStop();
  bool awaitStop(const Deadline& deadline);

  // True once the thread has been started.
  bool hasThread() const { return threadState_.load(std::memory_order_acquire) == kRunning; }

 private:
  // What the thread uses; on the heap so that it can outlive the worker when the thread
  // does not end within the bound.
  struct Shared {
    HANDLE event = nullptr;  // auto-reset, signalled by a post onto a parked thread
    std::atomic<bool> stop{false};
    std::atomic<bool> busy{false};  // the thread is inside the queue or a task
    TaskQueue<BiTaskBase> queue;
    BiLogStore store;
    ~Shared();
  };

  enum : int { kNoThread = 0, kStarting = 1, kRunning = 2 };

  void startThread();

  LibraryThread thread_;  // set once, before threadState_ becomes kRunning
  std::atomic<int> threadState_{kNoThread};
  std::atomic<bool> gaveUp_{false};  // a stop's bound passed with the thread still inside
  Shared* shared_;
  DWORD stopWaitMs_;
};

// The two workers, built at load in this order: the send worker stores each committed
// event record; the flush worker uploads what is stored. Both are stopped before any other
// of the analytics client's file-scope objects is destroyed (see BiFileScope.cpp).
extern BiTaskWorker biSendWorker;
extern BiTaskWorker biFlushWorker;

// Stops both workers within one deadline, ending an exchange in flight. True when neither
// thread can use its worker's state any more.
bool biStopWorkers(const Deadline& deadline);

#include "analytics/BiTaskWorker.h"

#include <new>

#include "analytics/BiTaskThreadParam.h"

BiTaskWorker::Shared::~Shared() {
  // The connection goes first, then whatever was still queued, unrun.
  store.close();
  queue.clear();
  if (event) CloseHandle(event);
}

BiTaskWorker::BiTaskWorker(DWORD stopWaitMs)
    : shared_(new (std::nothrow) Shared), stopWaitMs_(stopWaitMs) {
  // Built at load: no thread and no file yet, only the wake-up event.
  if (shared_) shared_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

BiTaskWorker::~BiTaskWorker() {
  const bool done = stop();
  // A thread that may still run keeps its state: a leak, never a use after free.
  if (done) delete shared_;
  shared_ = nullptr;
}

void BiTaskWorker::post(BiTaskBase* task) {
  if (!task) return;
  Shared* s = shared_;
  // Without its event the thread would have no working wait, so it never starts; refusing
  // the task keeps the queue from growing without end.
  if (!s || !s->event || s->stop.load()) {
    delete task;
    return;
  }
  bool wake = false;
  if (!s->queue.push(task, &wake)) {
    delete task;
    return;
  }
  if (threadState_.load(std::memory_order_acquire) != kRunning) startThread();
  // Push before signal: the thread always finds the task it wakes for. Only a thread that
  // has parked on the event needs the signal (a new thread, or one still running tasks,
  // looks at the queue before it waits); the auto-reset event stays signalled until the
  // thread's wait, so no wake-up is lost. Under Wine every signal is a server round trip.
  if (wake) SetEvent(s->event);
}

void BiTaskWorker::startThread() {
  // Only the poster that moves the state from "no thread" starts one; a poster that loses
  // the race has queued its task and signalled, which the new thread finds.
  int expected = kNoThread;
  if (!threadState_.compare_exchange_strong(expected, kStarting, std::memory_order_acq_rel))
    return;
  Shared* s = shared_;
  auto* param =
      new (std::nothrow) BiTaskThreadParam{&s->stop, &s->queue, &s->event, &s->store, &s->busy};
  LibraryThread thread = param ? LibraryThread::Start(&BiTaskWorker::threadProc, param)
                               : LibraryThread();
  if (!thread) {
    // The tasks stay queued; the next post tries again.
    delete param;
    threadState_.store(kNoThread, std::memory_order_release);
    return;
  }
  thread_ = std::move(thread);
  threadState_.store(kRunning, std::memory_order_release);
}

void BiTaskWorker::threadProc(void* arg) {
  auto* param = static_cast<BiTaskThreadParam*>(arg);
  const std::atomic<bool>* stop = param->stop;
  TaskQueue<BiTaskBase>* queue = param->queue;
  BiLogStore* store = param->store;
  std::atomic<bool>* busy = param->busy;
  while (!stop->load()) {
    // Runs what is queued first: the posts that came before the thread started, or that
    // came while it ran tasks, did not signal. At a stop the running task ends the work;
    // what is still queued is discarded.
    while (!stop->load()) {
      busy->store(true);
      BiTaskBase* task = queue->tryPop();
      if (!task) {
        busy->store(false);
        break;
      }
      try {
        task->execute(store, stop);
      } catch (...) {
        // Tasks report their own failures; an escaped exception would end the host.
      }
      delete task;
      busy->store(false);
    }
    if (stop->load()) break;
    // Parked, the next post signals; a post that came first is popped without a wait.
    busy->store(true);
    const bool parked = queue->parkIfEmpty();
    busy->store(false);
    if (!parked) continue;
    if (WaitForSingleObject(*param->event, INFINITE) == WAIT_FAILED) {
      Sleep(100);  // cannot happen with a valid handle; never spin
    }
  }
  delete param;
}

bool BiTaskWorker::stop() {
  // At process exit the thread may have died holding the queue's or SQLite's lock.
  if (library_threads::ProcessExiting()) return false;
  requestStop();
  return awaitStop(Deadline(stopWaitMs_));
}

void BiTaskWorker::requestStop() {
  Shared* s = shared_;
  if (!s) return;
  s->stop.store(true);
  if (threadState_.load(std::memory_order_acquire) == kRunning) SetEvent(s->event);
}

bool BiTaskWorker::awaitStop(const Deadline& deadline) {
  Shared* s = shared_;
  if (!s) return true;
  if (threadState_.load(std::memory_order_acquire) != kRunning) return true;
  // A thread that outlived one stop's bound is not waited for again: the unload's later
  // steps (the runtime's destructors) must not add bound to bound.
  if (gaveUp_.load()) return thread_.HasLeft() && !s->busy.load();
  if (!thread_.WaitLeft(deadline.RemainingMs())) {
    gaveUp_.store(true);
    return false;
  }
  // Ended by itself, or ended by the process's exit outside the queue and every task.
  return !s->busy.load();
}

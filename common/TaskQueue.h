#pragma once

#include <windows.h>

#include <deque>
#include <new>

// A first-in-first-out queue of pointers that any thread may push to and pop from. The
// queue does not own what it holds: its owner deletes what is left (see clear).
template <class T>
class TaskQueue {
 public:
  TaskQueue() { InitializeSRWLock(&lock_); }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // False when there was no memory for the entry; item is then not queued.
  bool push(T* item) {
    Guard g(&lock_);
    try {
      items_.push_back(item);
    } catch (...) {
      return false;
    }
    return true;
  }

  // Returns at once: the oldest item, or null when the queue is empty.
  T* tryPop() {
    Guard g(&lock_);
    if (items_.empty()) return nullptr;
    T* item = items_.front();
    items_.pop_front();
    return item;
  }

  bool empty() const {
    Guard g(&lock_);
    return items_.empty();
  }

  // Deletes every item still queued, without running it.
  void clear() {
    while (T* item = tryPop()) delete item;
  }

 private:
  class Guard {
   public:
    explicit Guard(SRWLOCK* l) : l_(l) { AcquireSRWLockExclusive(l_); }
    ~Guard() { ReleaseSRWLockExclusive(l_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    SRWLOCK* l_;
  };

  mutable SRWLOCK lock_;
  std::deque<T*> items_;
};

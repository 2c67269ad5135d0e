#pragma once

#include <windows.h>

#include <deque>
#include <new>

#include "common/SrwGuard.h"

// A first-in-first-out queue of pointers that any thread may push to and pop from. The
// queue does not own what it holds: its owner deletes what is left (see clear).
//
// It also tells a consumer that sleeps on a wake-up signal which pushes must send one:
// the consumer parks (parkIfEmpty) before it waits, and the first push after that learns
// it must wake it. Both happen under the queue's lock, so a push either lands before the
// park (which then refuses to park) or sees the park: no wake-up can be lost. Pushes onto
// a consumer that is awake need no signal at all.
template <class T>
class TaskQueue {
 public:
  TaskQueue() { InitializeSRWLock(&lock_); }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // False when there was no memory for the entry; item is then not queued. When wake is
  // given, it is set true when the consumer had parked: the caller must signal it (only one
  // push per park is told so).
  bool push(T* item, bool* wake = nullptr) {
    SrwGuard g(&lock_);
    try {
      items_.push_back(item);
    } catch (...) {
      return false;
    }
    if (wake) *wake = parked_;
    parked_ = false;
    return true;
  }

  // Returns at once: the oldest item, or null when the queue is empty. A pop means the
  // consumer is awake.
  T* tryPop() {
    SrwGuard g(&lock_);
    parked_ = false;
    if (items_.empty()) return nullptr;
    T* item = items_.front();
    items_.pop_front();
    return item;
  }

  bool empty() const {
    SrwGuard g(&lock_);
    return items_.empty();
  }

  // For the one consumer, before it waits for a signal: true (parked; wait now) when the
  // queue is empty, false when an item is there to pop instead.
  bool parkIfEmpty() {
    SrwGuard g(&lock_);
    parked_ = items_.empty();
    return parked_;
  }

  // Deletes every item still queued, without running it.
  void clear() {
    while (T* item = tryPop()) delete item;
  }

 private:
  mutable SRWLOCK lock_;
  std::deque<T*> items_;
  bool parked_ = false;
};

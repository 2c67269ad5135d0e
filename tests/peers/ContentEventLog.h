#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// What one side of a lesson saw, one text per event ("exercise|u|7|a|b|9|c"), in the
// order the events happened; any thread may add, and a test waits with a bound.
class ContentEventLog {
 public:
  void Add(const std::string& event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }

  // True once event has been added at least count times; false after timeoutMs.
  bool WaitFor(const std::string& event, DWORD timeoutMs, int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return CountLocked(event) >= count; });
  }

  int Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(event);
  }

  // Position of the first occurrence, or -1.
  int IndexOf(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i] == event) return static_cast<int>(i);
    return -1;
  }

  // Every event that begins with prefix, in order.
  std::vector<std::string> Starting(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& e : events_)
      if (e.compare(0, prefix.size(), prefix) == 0) found.push_back(e);
    return found;
  }

  // All events, one a line, for failure messages.
  // A copy of every event so far, in order.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::string Dump() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& e : events_) text += "  " + e + "\n";
    return text;
  }

 private:
  int CountLocked(const std::string& event) const {
    int n = 0;
    for (const std::string& e : events_) n += e == event;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

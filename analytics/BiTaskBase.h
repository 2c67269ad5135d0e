#pragma once

#include <atomic>
#include <string>

class BiLogStore;

// Background work of the analytics client: a heap object posted to a task worker, whose
// thread runs execute with its own store and stop flag and then deletes the task through
// this base. execute must not throw: the worker's thread has no handler.
class BiTaskBase {
 public:
  BiTaskBase() = default;
  explicit BiTaskBase(std::string env) : environment(std::move(env)) {}
  virtual ~BiTaskBase() = default;
  BiTaskBase(const BiTaskBase&) = delete;
  BiTaskBase& operator=(const BiTaskBase&) = delete;

  // store: the worker's own store, used on the worker's thread only. stop: set when the
  // worker is being stopped; a long task should end between its steps once it is set.
  virtual void execute(BiLogStore* store, const std::atomic<bool>* stop) = 0;

  // The environment under which the task works; empty unless the derived class sets it.
  std::string environment;
};

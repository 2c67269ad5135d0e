#pragma once

#include <windows.h>

#include <atomic>

#include "common/TaskQueue.h"

class BiLogStore;
class BiTaskBase;

// What a worker's thread works on, handed to it as its argument. Allocated by
// BiTaskWorker::post when it starts the thread, freed by the thread when it ends. Every
// pointer addresses the worker's shared state, which outlives the thread.
struct BiTaskThreadParam {
  const std::atomic<bool>* stop;
  TaskQueue<BiTaskBase>* queue;
  const HANDLE* event;  // the worker's auto-reset wake-up event
  BiLogStore* store;
  std::atomic<bool>* busy;  // true while the thread is inside the queue or a task
};

#include <iostream>
#include <new>

#include "analytics/BiLogger.h"
#include "analytics/BiServerConfig.h"
#include "analytics/BiTaskFlush.h"
#include "analytics/BiTaskWorker.h"

void BiLogger::flush() {
  if (!initialized) {
    std::cerr << "BiLogger is not initialized. Please call init() first." << std::endl;
    return;
  }
  BiTaskFlush* task = nullptr;
  try {
    task = new BiTaskFlush(std::string(), true, &biServerConfig);
  } catch (...) {
    return;  // no memory for the task: this flush is skipped, the rows stay
  }
  biFlushWorker.post(task);
}

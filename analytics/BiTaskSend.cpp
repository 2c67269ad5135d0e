#include "analytics/BiTaskSend.h"

#include "analytics/BiLogStore.h"

BiTaskSend::BiTaskSend(std::string environment, std::string content)
    : BiTaskBase(std::move(environment)), content(std::move(content)) {}

void BiTaskSend::execute(BiLogStore* store, const std::atomic<bool>*) {
  try {
    store->saveLog(environment, content);
  } catch (...) {
    // Only the copies of the texts can throw (no memory): the record is lost like any
    // record whose insert failed.
  }
}

#pragma once

#include <string>

#include "analytics/BiTaskBase.h"

class BiServerConfig;

// Uploads the stored event records in batches to "/log/f/" and deletes what the service
// accepted. Created by BiLogger::flush with allEnvironments set: the environment then comes
// from the store, batches are read oldest first, and the flush goes on from batch to batch
// (and on to the next environment). Cleared: one batch of the given environment, newest
// rows first.
class BiTaskFlush : public BiTaskBase {
 public:
  BiTaskFlush(std::string environment, bool allEnvironments, BiServerConfig* serverConfig);
  ~BiTaskFlush() override = default;

  // Never throws; the rows of a batch that is not accepted stay stored.
  void execute(BiLogStore* store, const std::atomic<bool>* stop) override;

  bool allEnvironments;
  BiServerConfig* serverConfig;  // not owned

 private:
  void run(BiLogStore* store, const std::atomic<bool>* stop);
};

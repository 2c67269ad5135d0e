#pragma once

#include <string>

#include "analytics/BiTaskBase.h"

// Stores one usage event record under its environment.
class BiTaskSend : public BiTaskBase {
 public:
  BiTaskSend(std::string environment, std::string content);
  ~BiTaskSend() override = default;

  // A failed insert is reported by the store and the record is lost; the stop flag is not
  // consulted: one insert is short.
  void execute(BiLogStore* store, const std::atomic<bool>* stop) override;

  std::string content;
};

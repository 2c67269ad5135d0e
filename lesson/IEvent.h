#pragma once

// The listener of one side's pipe: called once for every message that the side's
// listening thread reads, commands or not, before the acknowledgement is written.
class IEvent {
 public:
  virtual void OnMessage(const char* data, int length) = 0;
};

#pragma once

// What the host learns from the content application and from its own transport. The
// slot order is fixed.
class ILmCommand {
 public:
  virtual void HandleReady() = 0;
  virtual void HandleClose() = 0;
  virtual void HandleAnswer(int value, const char* text) = 0;
  virtual void HandleConnectionStatus(int connected) = 0;
};

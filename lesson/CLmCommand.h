#pragma once

#include "lesson/IEvent.h"
#include "lesson/ILmCommand.h"

// The host's dispatcher: decodes what the host's pipe receives and forwards it, like the
// transport's connection status, to the target (the host's ServerEvent). The target is
// not owned and may be null, in which case nothing is called.
class CLmCommand : public ILmCommand, public IEvent {
 public:
  explicit CLmCommand(ILmCommand* target) : target_(target) {}

  ILmCommand* Target() const { return target_; }

  void HandleReady() override;
  void HandleClose() override;
  void HandleAnswer(int value, const char* text) override;
  void HandleConnectionStatus(int connected) override;

  // Prints the two header lines of every command on standard output, then calls the
  // handler of ids 0, 1 and 2; bytes that are not a command are ignored silently.
  void OnMessage(const char* data, int length) override;

 private:
  ILmCommand* target_;
};

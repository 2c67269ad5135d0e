#pragma once

#include "lesson/IEvent.h"
#include "lesson/ILmEvent.h"

// The content application's dispatcher: decodes what its pipe receives and forwards the
// host's commands to the target (the content side's ClientEvent). The target is not
// owned and may be null, in which case nothing is called. It prints nothing.
class CEduEvent : public ILmEvent, public IEvent {
 public:
  explicit CEduEvent(ILmEvent* target) : target_(target) {}

  ILmEvent* Target() const { return target_; }

  void HandleSuspend() override;
  void HandleResume() override;
  void HandleExercise(int a, const char* s1, const char* s2, int b, const char* s3) override;
  void HandleCheckpoint(int value) override;

  // Calls the handler of ids 100 to 103; anything else is ignored.
  void OnMessage(const char* data, int length) override;

 private:
  ILmEvent* target_;
};

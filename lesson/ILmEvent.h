#pragma once

// What the content application learns from the host. The slot order is fixed.
class ILmEvent {
 public:
  virtual void HandleSuspend() = 0;
  virtual void HandleResume() = 0;
  virtual void HandleExercise(int a, const char* s1, const char* s2, int b,
                              const char* s3) = 0;
  virtual void HandleCheckpoint(int value) = 0;
};

#pragma once

#include <atomic>

#include "KestruneLumerin.h"
#include "lesson/ILmEvent.h"

// The content application's callback table: one user pointer that every registration
// replaces and all four callbacks receive. Each field is read and written whole, so a
// registration made on any thread takes effect for the next command.
struct ContentCallbacks {
  std::atomic<void*> user{nullptr};
  std::atomic<SuspendCallback> suspend{nullptr};
  std::atomic<ResumeCallback> resume{nullptr};
  std::atomic<ExerciseCallback> exercise{nullptr};
  std::atomic<CheckpointCallback> checkpoint{nullptr};

  void Clear() {
    user = nullptr;
    suspend = nullptr;
    resume = nullptr;
    exercise = nullptr;
    checkpoint = nullptr;
  }
};

// The process's one table, filled by the content side's registrations.
extern ContentCallbacks contentCallbacks;

// The content side's target of the host's commands: calls the registered callback, if
// any, on the listening thread. A command without a callback is simply acknowledged.
class ClientEvent : public ILmEvent {
 public:
  explicit ClientEvent(int context) : context_(context) {}

  void HandleSuspend() override;
  void HandleResume() override;
  void HandleExercise(int a, const char* s1, const char* s2, int b, const char* s3) override;
  void HandleCheckpoint(int value) override;

 private:
  // The value given to connect; nothing reads it.
  int context_;
};

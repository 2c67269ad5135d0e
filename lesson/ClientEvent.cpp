#include "lesson/ClientEvent.h"

// The callback and the user pointer are read at the moment of the command, so that a
// registration made after connect is used for the next one.

void ClientEvent::HandleSuspend() {
  if (SuspendCallback callback = contentCallbacks.suspend) callback(contentCallbacks.user);
}

void ClientEvent::HandleResume() {
  if (ResumeCallback callback = contentCallbacks.resume) callback(contentCallbacks.user);
}

void ClientEvent::HandleExercise(int a, const char* s1, const char* s2, int b,
                                 const char* s3) {
  if (ExerciseCallback callback = contentCallbacks.exercise)
    callback(contentCallbacks.user, a, s1, s2, b, s3);
}

void ClientEvent::HandleCheckpoint(int value) {
  if (CheckpointCallback callback = contentCallbacks.checkpoint)
    callback(contentCallbacks.user, value);
}

/*
 * Turns one received message into at most one call on the target. OnMessage checks the bytes,
 * reads the items that the id calls for, then goes through this object's own handlers, which hold
 * the null check. The texts lie in its stack frame, so a target must copy what it keeps.
 */
#include "lesson/CEduEvent.h"

#include <cstdint>

#include "lesson/CommandMessage.h"

void CEduEvent::HandleSuspend() {
  if (target_) target_->HandleSuspend();
}

void CEduEvent::HandleResume() {
  if (target_) target_->HandleResume();
}

void CEduEvent::HandleExercise(int a, const char* s1, const char* s2, int b, const char* s3) {
  if (target_) target_->HandleExercise(a, s1, s2, b, s3);
}

void CEduEvent::HandleCheckpoint(int value) {
  if (target_) target_->HandleCheckpoint(value);
}

void CEduEvent::OnMessage(const char* data, int length) {
  CommandMessage message;
  if (!message.Parse(data, length).IsValid()) return;

  // Items come from fixed positions with fixed types; a missing or mistyped item, or
  // a value that cannot be read, leaves the default.
  std::int32_t checkpoint = -1, a = -1, b = -1;
  char s1[command_format::kMaxMessageSize] = {};
  char s2[command_format::kMaxMessageSize] = {};
  char s3[command_format::kMaxMessageSize] = {};
  const std::int32_t id = message.Id();
  if (id == kCommandCheckpoint) message.ReadInteger(0, checkpoint);
  if (id == kCommandExercise) {
    // The positions mirror BuildExercise. Each read stands alone: if item 1 is mistyped, s1 stays
    // empty, the other four still arrive and the handler runs.
    message.ReadInteger(0, a);
    message.ReadText(1, s1, sizeof s1);
    message.ReadText(2, s2, sizeof s2);
    message.ReadInteger(3, b);
    message.ReadText(4, s3, sizeof s3);
  }

  switch (id) {
    case kCommandSuspend: HandleSuspend(); break;
    case kCommandResume: HandleResume(); break;
    case kCommandExercise: HandleExercise(a, s1, s2, b, s3); break;
    case kCommandCheckpoint: HandleCheckpoint(checkpoint); break;
    default: break;
  }
}

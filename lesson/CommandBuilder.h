#pragma once

#include "lesson/MessageWriter.h"

// Builders of the seven "COMMAND" messages, one per command id. Each fills an empty
// writer and returns true, or returns false when a text is null or the message would
// not fit; the writer's content is then not a message and must not be sent. Texts are
// NUL-terminated byte strings; the terminator is never sent.
bool BuildReady(MessageWriter& writer);
bool BuildClose(MessageWriter& writer);
bool BuildAnswer(MessageWriter& writer, int value, const char* text);
bool BuildSuspend(MessageWriter& writer);
bool BuildResume(MessageWriter& writer);
bool BuildExercise(MessageWriter& writer, int a, const char* s1, const char* s2, int b,
                   const char* s3);
bool BuildCheckpoint(MessageWriter& writer, int value);

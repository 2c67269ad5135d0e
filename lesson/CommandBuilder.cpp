/*
 * Writes each command as a header followed by its items, in the order the receiver reads them by
 * position. The appends are chained, so the first failure ends the build and leaves a partial
 * message. The number given to AppendHeader must equal the items that follow, since Parse walks
 * exactly that many.
 */
#include "lesson/CommandBuilder.h"

#include <cstring>

using namespace command_format;

namespace {

bool AppendHeader(MessageWriter& writer, CommandId id, int number) {
  // The magic and four integers make 7 + 4 * 4 = 23 bytes. The last one, Length, must stay 0
  // because the reader adds it to every value's offset.
  return writer.AppendBytes(kMagic, kMagicSize) && writer.AppendPair(id, number) &&
         writer.AppendPair(0, 0);
}

bool AppendIntegerItem(MessageWriter& writer, int value) {
  return writer.AppendPair(kItemInteger, kIntegerSize) && writer.AppendInt(value);
}

bool AppendStringItem(MessageWriter& writer, const char* text) {
  if (text == nullptr) return false;
  // Measured only as far as the buffer could ever hold, so the count fits an int; a
  // longer text fails the room check of AppendString.
  const int length = static_cast<int>(strnlen(text, kMaxMessageSize));
  return writer.AppendString(kItemString, length, text);
}

}  // namespace

bool BuildReady(MessageWriter& writer) { return AppendHeader(writer, kCommandReady, 0); }

bool BuildClose(MessageWriter& writer) { return AppendHeader(writer, kCommandClose, 0); }

bool BuildAnswer(MessageWriter& writer, int value, const char* text) {
  if (text == nullptr) return false;
  // With 23 header bytes, 12 for the integer item and 8 for the text's item header, 981 of 1024
  // bytes remain for the text.
  return AppendHeader(writer, kCommandAnswer, 2) && AppendIntegerItem(writer, value) &&
         AppendStringItem(writer, text);
}

bool BuildSuspend(MessageWriter& writer) { return AppendHeader(writer, kCommandSuspend, 0); }

bool BuildResume(MessageWriter& writer) { return AppendHeader(writer, kCommandResume, 0); }

bool BuildExercise(MessageWriter& writer, int a, const char* s1, const char* s2, int b,
                   const char* s3) {
  // Checked before anything is appended, so a null text leaves the writer untouched.
  if (s1 == nullptr || s2 == nullptr || s3 == nullptr) return false;
  return AppendHeader(writer, kCommandExercise, 5) && AppendIntegerItem(writer, a) &&
         AppendStringItem(writer, s1) && AppendStringItem(writer, s2) &&
         AppendIntegerItem(writer, b) && AppendStringItem(writer, s3);
}

bool BuildCheckpoint(MessageWriter& writer, int value) {
  return AppendHeader(writer, kCommandCheckpoint, 1) && AppendIntegerItem(writer, value);
}

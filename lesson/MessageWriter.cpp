/*
 * Builds one outgoing message in place: pairs, integers and string items all go through
 * AppendBytes, which alone copies bytes and moves position_ and length_ together.
 */
#include "lesson/MessageWriter.h"

#include <cstring>

using namespace command_format;

bool MessageWriter::AppendBytes(const void* bytes, int count) {
  if (count < 0 || count > Room() || (count > 0 && bytes == nullptr)) return false;
  if (count > 0) std::memcpy(position_, bytes, static_cast<std::size_t>(count));
  position_ += count;
  length_ += count;
  return true;
}

bool MessageWriter::AppendPair(std::int32_t first, std::int32_t second) {
  if (Room() < 2 * kIntegerSize) return false;
  char pair[2 * kIntegerSize];
  StoreInt32(pair, first);
  StoreInt32(pair + kIntegerSize, second);
  return AppendBytes(pair, sizeof pair);
}

bool MessageWriter::AppendInt(std::int32_t value) {
  char bytes[kIntegerSize];
  StoreInt32(bytes, value);
  return AppendBytes(bytes, sizeof bytes);
}

bool MessageWriter::AppendString(int type, int length, const char* text) {
  if (text == nullptr || length < 0) return false;
  // Room is checked before the text is measured, so a long text is never read past
  // what the item could hold.
  if (length > Room() - kItemHeaderSize) return false;
  // Measuring up to length + 1 bytes exposes a longer text: with length 3, "abcd" measures 4 and
  // "ab" 2, and both are refused.
  if (strnlen(text, static_cast<std::size_t>(length) + 1) != static_cast<std::size_t>(length))
    return false;
  // Room for header and text was checked together above, so no header is left without its text.
  return AppendPair(type, length) && AppendBytes(text, length);
}

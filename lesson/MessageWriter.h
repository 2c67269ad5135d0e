#pragma once

#include <cstdint>

#include "lesson/CommandFormat.h"

// The fixed buffer in which one outgoing message is built. Every append checks the room
// left first and writes nothing when it does not fit, so a message never exceeds the
// 1024 bytes that every receive buffer holds. No heap memory.
class MessageWriter {
 public:
  MessageWriter() = default;
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  // Raw bytes (the magic). False, and nothing written, when they do not fit.
  bool AppendBytes(const void* bytes, int count);
  // Two 32-bit integers: a header pair or an item's (type, length).
  bool AppendPair(std::int32_t first, std::int32_t second);
  bool AppendInt(std::int32_t value);
  // One whole string item: (type, length), then the length bytes of text. False when
  // text is null, length is not the byte count of text, or the item does not fit.
  bool AppendString(int type, int length, const char* text);

  const char* Data() const { return buffer_; }
  int Length() const { return length_; }
  int Room() const { return command_format::kMaxMessageSize - length_; }

 private:
  char buffer_[command_format::kMaxMessageSize];
  std::int32_t length_ = 0;
  char* position_ = buffer_;
};

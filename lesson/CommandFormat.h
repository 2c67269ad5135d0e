#pragma once

#include <cstdint>

// The "COMMAND" wire format shared by the builders and the reader. Every integer on the
// wire is signed 32-bit little-endian; fields stand back to back with no padding.
namespace command_format {

constexpr char kMagic[7] = {'C', 'O', 'M', 'M', 'A', 'N', 'D'};
constexpr int kMagicSize = 7;
constexpr int kIdOffset = 7;
constexpr int kNumberOffset = 11;
constexpr int kTypeOffset = 15;
constexpr int kLengthOffset = 19;
constexpr int kHeaderSize = 23;
constexpr int kItemHeaderSize = 8;
constexpr int kIntegerSize = 4;

// The write buffer and every receive buffer of the pipe link.
constexpr int kMaxMessageSize = 1024;
// A message of kMaxMessageSize bytes cannot hold more items than this.
constexpr int kMaxItems = (kMaxMessageSize - kHeaderSize) / kItemHeaderSize;

inline void StoreInt32(char* out, std::int32_t value) {
  const std::uint32_t v = static_cast<std::uint32_t>(value);
  out[0] = static_cast<char>(v & 0xff);
  out[1] = static_cast<char>((v >> 8) & 0xff);
  out[2] = static_cast<char>((v >> 16) & 0xff);
  out[3] = static_cast<char>((v >> 24) & 0xff);
}

inline std::int32_t LoadInt32(const void* in) {
  const unsigned char* b = static_cast<const unsigned char*>(in);
  const std::uint32_t v = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) |
                          (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
  return static_cast<std::int32_t>(v);
}

}  // namespace command_format

enum CommandId : std::int32_t {
  kCommandReady = 0,
  kCommandClose = 1,
  kCommandAnswer = 2,
  kCommandSuspend = 100,
  kCommandResume = 101,
  kCommandExercise = 102,
  kCommandCheckpoint = 103,
};

enum ItemType : std::int32_t {
  kItemInteger = 1,
  kItemString = 5,
};

#include "lesson/CommandMessage.h"

#include <cstring>

using namespace command_format;

CommandMessage& CommandMessage::Parse(const char* data, int length) {
  valid_ = false;
  id_ = number_ = type_ = length_ = 0;
  data_ = data;
  size_ = length;
  if (data == nullptr || length < kMagicSize || std::memcmp(data, kMagic, kMagicSize) != 0)
    return *this;
  if (length < kHeaderSize) return *this;

  id_ = LoadInt32(data + kIdOffset);
  const std::int32_t number = LoadInt32(data + kNumberOffset);
  type_ = LoadInt32(data + kTypeOffset);
  length_ = LoadInt32(data + kLengthOffset);
  if (number < 0) return *this;
  // Only a message larger than any receive buffer can carry more items than the table
  // holds; it is not a command.
  if (number > kMaxItems) return *this;

  // Item headers start right behind the header whatever its Length says; 64-bit
  // arithmetic so that no item length can wrap the position.
  std::int64_t position = kHeaderSize;
  for (std::int32_t i = 0; i < number; ++i) {
    if (position + kItemHeaderSize > length) return *this;
    const std::int32_t itemType = LoadInt32(data + position);
    const std::int32_t itemLength = LoadInt32(data + position + kIntegerSize);
    if (itemLength < 0) return *this;
    position += kItemHeaderSize;
    if (position + itemLength > length) return *this;
    items_[i] = ItemHeader{itemType, itemLength};
    position += itemLength;
  }
  number_ = number;
  valid_ = true;
  return *this;
}

bool CommandMessage::GetItemValue(int index, void* destination,
                                  unsigned destinationSize) const {
  if (!valid_ || index < 0 || index >= number_) return false;

  // The header's Length moves every value, but no item header, that many bytes on.
  std::int64_t offset = std::int64_t(kHeaderSize) + length_;
  for (int i = 0; i < index; ++i) offset += kItemHeaderSize + std::int64_t(items_[i].length);
  offset += kItemHeaderSize;

  const std::int32_t itemLength = items_[index].length;
  if (itemLength == 0) return true;
  if (offset < 0 || offset + itemLength > size_ || destination == nullptr) return false;
  if (destinationSize < static_cast<unsigned>(itemLength)) {
    std::memset(destination, 0, destinationSize);
    return false;
  }
  std::memcpy(destination, data_ + offset, static_cast<std::size_t>(itemLength));
  return true;
}

bool CommandMessage::ReadInteger(int index, std::int32_t& value) const {
  if (!valid_ || index < 0 || index >= number_) return false;
  if (items_[index].type != kItemInteger || items_[index].length != kIntegerSize) return false;
  char bytes[kIntegerSize];
  if (!GetItemValue(index, bytes, sizeof bytes)) return false;
  value = LoadInt32(bytes);
  return true;
}

bool CommandMessage::ReadText(int index, char* buffer, int bufferSize) const {
  if (!valid_ || index < 0 || index >= number_ || buffer == nullptr) return false;
  const std::int32_t itemLength = items_[index].length;
  if (items_[index].type != kItemString || itemLength >= bufferSize) return false;
  if (!GetItemValue(index, buffer, static_cast<unsigned>(bufferSize))) return false;
  buffer[itemLength] = '\0';
  return true;
}

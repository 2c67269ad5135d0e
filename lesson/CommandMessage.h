#pragma once

#include <cstdint>

#include "lesson/CommandFormat.h"

// The type and length of one item, type first.
struct ItemHeader {
  std::int32_t type;
  std::int32_t length;
};

// One received message as a reader sees it. It refers to the received bytes without
// copying them: they must stay in place while the message is read.
class CommandMessage {
 public:
  CommandMessage() = default;
  CommandMessage(const CommandMessage&) = delete;
  CommandMessage& operator=(const CommandMessage&) = delete;

  // Reads the header and the item table of the length received bytes at data. The
  // message is valid only when every item lies within those bytes.
  CommandMessage& Parse(const char* data, int length);

  // Copies the value bytes of item index into destination, without a terminator.
  // An item of length 0 copies nothing and succeeds. When destinationSize is too small
  // the destinationSize bytes are zeroed and the result is false.
  bool GetItemValue(int index, void* destination, unsigned destinationSize) const;

  // An integer item (type 1, length 4) at index, decoded. False for any other item or
  // an unreadable value; value is then untouched.
  bool ReadInteger(int index, std::int32_t& value) const;
  // A string item (type 5) at index that fits bufferSize with a NUL behind it, copied
  // with that NUL. False for any other item or an unreadable value; buffer is then
  // untouched.
  bool ReadText(int index, char* buffer, int bufferSize) const;

  bool IsValid() const { return valid_; }
  std::int32_t Id() const { return id_; }
  std::int32_t Number() const { return number_; }
  std::int32_t Type() const { return type_; }
  std::int32_t Length() const { return length_; }
  // The header of item index; index must lie in [0, Number()) of a valid message.
  const ItemHeader& Item(int index) const { return items_[index]; }

 private:
  std::int32_t id_ = 0;
  std::int32_t number_ = 0;
  std::int32_t type_ = 0;
  std::int32_t length_ = 0;
  // Fixed table: a message of at most 1024 bytes holds no more items than this.
  ItemHeader items_[command_format::kMaxItems] = {};
  const char* data_ = nullptr;
  std::int32_t size_ = 0;
  bool valid_ = false;
};

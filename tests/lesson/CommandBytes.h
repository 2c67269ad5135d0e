#pragma once

// Hand-made wire bytes for the codec tests, so that malformed messages can be spelled
// out field by field.

#include <cstdint>
#include <string>

namespace command_bytes {

inline std::string Int32(std::int32_t v) {
  const std::uint32_t u = static_cast<std::uint32_t>(v);
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  return s;
}

inline std::string Header(std::int32_t id, std::int32_t number, std::int32_t type = 0,
                          std::int32_t length = 0, const char* magic = "COMMAND") {
  return std::string(magic, 7) + Int32(id) + Int32(number) + Int32(type) + Int32(length);
}

// An item whose declared length may differ from the bytes that follow it.
inline std::string Item(std::int32_t type, std::int32_t declaredLength, const std::string& value) {
  return Int32(type) + Int32(declaredLength) + value;
}

inline std::string IntItem(std::int32_t v) { return Item(1, 4, Int32(v)); }

inline std::string TextItem(const std::string& text) {
  return Item(5, static_cast<std::int32_t>(text.size()), text);
}

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace command_bytes

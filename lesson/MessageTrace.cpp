#include "lesson/MessageTrace.h"

#include <cstdint>

#include "lesson/CommandMessage.h"

void WriteMessageTrace(std::FILE* out, const char* data, int length) {
  CommandMessage message;
  if (!message.Parse(data, length).IsValid()) return;
  std::fprintf(out, "ID: %d Number: %d\n", message.Id(), message.Number());
  std::fprintf(out, "Type: %d Length: %d\n", message.Type(), message.Length());
  for (int i = 0; i < message.Number(); ++i) {
    const ItemHeader& item = message.Item(i);
    std::int32_t value = 0;
    char text[command_format::kMaxMessageSize];
    // An item whose value cannot be read (moved past the received bytes by the
    // header's Length) gets no line, like an item of another type or length.
    if (message.ReadInteger(i, value)) {
      std::fprintf(out, "Type: %d Length: %d Value %d\n", item.type, item.length, value);
    } else if (message.ReadText(i, text, sizeof text)) {
      std::fprintf(out, "Type: %d Length: %d Value %s\n", item.type, item.length, text);
    }
  }
}

/*
 * Decodes the content side's commands and relays them to the target. OnMessage serves the received
 * bytes, while the connection status has no command id and comes in through its handler directly.
 */
#include "lesson/CLmCommand.h"

#include <cstdint>
#include <cstdio>

#include "lesson/CommandMessage.h"

void CLmCommand::HandleReady() {
  if (target_) target_->HandleReady();
}

void CLmCommand::HandleClose() {
  if (target_) target_->HandleClose();
}

void CLmCommand::HandleAnswer(int value, const char* text) {
  if (target_) target_->HandleAnswer(value, text);
}

void CLmCommand::HandleConnectionStatus(int connected) {
  if (target_) target_->HandleConnectionStatus(connected);
}

void CLmCommand::OnMessage(const char* data, int length) {
  CommandMessage message;
  if (!message.Parse(data, length).IsValid()) return;
  std::printf("ID: %d Number: %d\n", message.Id(), message.Number());
  std::printf("Type: %d Length: %d\n", message.Type(), message.Length());

  // Items come from fixed positions with fixed types; a missing or mistyped item, or
  // a value that cannot be read, leaves the default.
  std::int32_t value = -1;
  // Zeroed so that an answer whose text cannot be read reaches the handler as an empty string, not
  // null; an unreadable integer arrives as -1.
  char text[command_format::kMaxMessageSize] = {};
  if (message.Id() == kCommandAnswer) {
    message.ReadInteger(0, value);
    message.ReadText(1, text, sizeof text);
  }

  switch (message.Id()) {
    case kCommandReady: HandleReady(); break;
    case kCommandClose: HandleClose(); break;
    case kCommandAnswer: HandleAnswer(value, text); break;
    // Ids 100 to 103 also end here, after their header lines were printed.
    default: break;
  }
}

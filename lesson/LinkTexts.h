#pragma once

#include "lesson/CommandFormat.h"

// The raw texts that travel on the pipes beside the "COMMAND" messages, and the limit
// every receive buffer shares with them.
namespace link_texts {

// Every message and every receive buffer of the link.
constexpr int kBufferSize = command_format::kMaxMessageSize;

// The content application's farewell, echoed by the host: 5 bytes, no terminator.
constexpr char kQuit[] = "quit\n";
constexpr int kQuitLength = 5;

// Written back for every message read, after the receiver's callback: 30 bytes with NUL.
constexpr char kAck[] = "Message received successfully";
constexpr int kAckLength = sizeof(kAck);

// What connect sends first: 8 bytes, no terminator.
constexpr char kGreeting[] = {'k', 'e', 's', 't', 'r', 'u', 'n', 'e'};
constexpr int kGreetingLength = sizeof(kGreeting);

constexpr wchar_t kHostPipeName[] = L"\\\\.\\Pipe\\MyNamedPipe_Server";
constexpr wchar_t kContentPipeName[] = L"\\\\.\\Pipe\\MyNamedPipe_Client";

}  // namespace link_texts

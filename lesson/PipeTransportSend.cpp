// The seven "COMMAND" senders of the transport: each builds its message in a local
// writer and hands it to the peer's pipe. Nothing is sent when the message cannot be
// built (a null text, or more than 1024 bytes).

#include "lesson/CommandBuilder.h"
#include "lesson/MessageWriter.h"
#include "lesson/PipeTransport.h"

int PipeTransport::SendReady() {
  MessageWriter writer;
  if (!BuildReady(writer)) return 0;
  return SendToPeer(writer.Data(), writer.Length());
}

int PipeTransport::SendClose() {
  MessageWriter writer;
  if (!BuildClose(writer)) return 0;
  return SendToPeer(writer.Data(), writer.Length());
}

int PipeTransport::SendAnswer(int value, const char* text) {
  MessageWriter writer;
  if (!BuildAnswer(writer, value, text)) return 0;
  return SendToPeer(writer.Data(), writer.Length());
}

// The host's four commands go out through Send.

int PipeTransport::SendSuspend() {
  MessageWriter writer;
  if (!BuildSuspend(writer)) return 0;
  return Send(writer.Data(), writer.Length());
}

int PipeTransport::SendResume() {
  MessageWriter writer;
  if (!BuildResume(writer)) return 0;
  return Send(writer.Data(), writer.Length());
}

int PipeTransport::SendExercise(int a, const char* s1, const char* s2, int b, const char* s3) {
  MessageWriter writer;
  if (!BuildExercise(writer, a, s1, s2, b, s3)) return 0;
  return Send(writer.Data(), writer.Length());
}

int PipeTransport::SendCheckpoint(int value) {
  MessageWriter writer;
  if (!BuildCheckpoint(writer, value)) return 0;
  return Send(writer.Data(), writer.Length());
}

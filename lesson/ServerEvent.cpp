/*
 * Passes each report on to the host program's callback when one was given, after printing a trace
 * line. Ready, close and answer log their action only when there is a callback; a connection
 * report logs and sends the checkpoint either way.
 */
#include "lesson/ServerEvent.h"

#include "lesson/AnalyticsAdapter.h"
#include "lesson/CKestruneLumerin.h"
#include "lesson/PipeLink.h"
#include "lesson/PipeTransport.h"

using pipe_link::Print;

void ServerEvent::HandleReady() {
  Print("\nnotifyReady\n");
  if (readyCallback != nullptr) {
    BiLogAction("ready");
    readyCallback();
  }
}

void ServerEvent::HandleClose() {
  Print("\nnotifyClose\n");
  if (closeCallback != nullptr) {
    BiLogAction("close");
    closeCallback();
  }
}

void ServerEvent::HandleAnswer(int value, const char* text) {
  Print("\nanswerExcercise....%d %s\n", value, text);
  if (answerCallback != nullptr) {
    BiLogAction("answer");
    answerCallback(value, text);
  }
}

void ServerEvent::HandleConnectionStatus(int connected) {
  Print("\npeerConnected, %s", connected != 0 ? "true\n" : "false\n");
  // Any nonzero status reaches the callback as 1.
  if (statusCallback != nullptr) statusCallback(connected != 0 ? 1 : 0);
  BiLogAction("checkpoint");
  transport->SendCheckpoint(host_state::lastCheckpoint.load());
}

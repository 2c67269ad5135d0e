#pragma once

#include "KestruneLumerin.h"
#include "lesson/ILmCommand.h"

class PipeTransport;

// The host side's notification target: what the content application and the transport
// report reaches the host program's callbacks here. The callbacks are copies taken when
// the server started; registrations made later do not reach it.
class ServerEvent : public ILmCommand {
 public:
  ServerEvent(PipeTransport* transport, ConnectionStatusCallback status, ReadyCallback ready,
              CloseCallback close, ReceiveAnswerCallback answer)
      : transport(transport),
        statusCallback(status),
        readyCallback(ready),
        closeCallback(close),
        answerCallback(answer) {}

  void HandleReady() override;
  void HandleClose() override;
  void HandleAnswer(int value, const char* text) override;
  // Reports 0 or 1 to the status callback, then re-sends the last checkpoint, which
  // reaches the content application only while its pipe is open.
  void HandleConnectionStatus(int connected) override;

 private:
  PipeTransport* transport;
  ConnectionStatusCallback statusCallback;
  ReadyCallback readyCallback;
  CloseCallback closeCallback;
  ReceiveAnswerCallback answerCallback;
};

#pragma once

#include <windows.h>

#include <atomic>

#include "common/LibraryThread.h"

class IEvent;
class CLmCommand;
class PipeLink;

// One side of the lesson link over two named pipes: this side listens on its own pipe
// and sends to the peer's. Every write is one message; the receiver answers each message
// it reads with an acknowledgement after its listener has returned, and a send returns
// only once that acknowledgement has been read.
//
// The transport moves bytes and reports; what a message means is the listener's. Its
// state and threads belong to the PipeLink that a start makes. The pipe names are fixed,
// so one side of one link runs per machine.
class PipeTransport {
 public:
  // How long the stop of a destroyed transport waits for the link's threads.
  static constexpr DWORD kStopWaitMs = 2000;

  PipeTransport() = default;
  // Ends the link: the content role first says "quit\n" to the host; no restart, and every
  // wait has a bound. Returns at once when neither start operation has run.
  ~PipeTransport();
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  // Host role: reports status 0 through dispatcher on the calling thread, then starts the
  // listening and peer-connect threads; the dispatcher (not owned) receives every message
  // and status report, across restarts. Always 1.
  int StartServer(CLmCommand* dispatcher);
  // Content role: starts the listening thread and, once its pipe exists, opens the host's
  // pipe; 1 when it opened, 0 when not. listener (not owned) receives every message.
  int StartClient(IEvent* listener);

  // Writes length bytes as one message to the peer's pipe and waits for the
  // acknowledgement. 0 when this side holds no open handle to the peer's pipe (nothing
  // written); 1 otherwise, also when the write or the acknowledgement failed. Made on
  // this side's listening thread (inside a callback), it is queued and sent in order by
  // the link's sender, and returns 1 at once.
  int SendToPeer(const char* data, int length);
  // The same, under the name the host's command senders use.
  int Send(const char* data, int length);

  // The seven "COMMAND" senders; 0 when nothing was written (a null text, a message
  // over 1024 bytes, or no connection to the peer), else SendToPeer's result.
  int SendReady();
  int SendClose();
  int SendAnswer(int value, const char* text);
  int SendSuspend();
  int SendResume();
  int SendExercise(int a, const char* s1, const char* s2, int b, const char* s3);
  int SendCheckpoint(int value);

  // Ends the link without a farewell, within deadline (the library's unload). True when
  // every thread of the link has left; otherwise the link's state is kept for them.
  bool Stop(const Deadline& deadline);
  // True once a stop has begun.
  bool Stopping() const;

 private:
  PipeLink* Link() const { return link_.load(); }

  // Made by the first start; freed by the stop once no thread of it is left.
  std::atomic<PipeLink*> link_{nullptr};
  std::atomic<bool> stopped_{false};
};

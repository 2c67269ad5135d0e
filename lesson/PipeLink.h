#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/LibraryThread.h"
#include "common/Owned.h"
#include "common/TaskQueue.h"
#include "lesson/PipeEnd.h"

class IEvent;
class CLmCommand;

// The state of one side's link, the one owner of what its threads share: the two pipes,
// the flags, the threads and the ordered sender. The transport makes it at its start and
// hands it to every thread it starts; it is freed only once all of them have left.
//
// Sends take turns: a write and the reading of its acknowledgement happen together, under
// the link's send lock, so each send reads the acknowledgement of its own message.
class PipeLink {
 public:
  // host: the role. listener receives every message read (not owned). statusTarget, host
  // only, receives the connection-status reports (not owned).
  PipeLink(bool host, IEvent* listener, CLmCommand* statusTarget);
  ~PipeLink();
  PipeLink(const PipeLink&) = delete;
  PipeLink& operator=(const PipeLink&) = delete;

  const bool host;
  IEvent* const listener;
  CLmCommand* const statusTarget;

  // Set first by the stop: no restart, no new open of the peer's pipe, no new thread.
  std::atomic<bool> stopping{false};
  // 1 once the listening thread has read a message; polled by the peer-connect thread.
  std::atomic<std::int32_t> peerSeen{0};
  // The listening thread's wait for a client: nonzero once one came.
  std::atomic<std::int32_t> clientConnected{0};
  // The thread listening now: its sends (made inside callbacks) go to the sender.
  std::atomic<DWORD> listenThreadId{0};
  // Manual-reset; set by a listening thread once its pipe exists or could not be made.
  // Closed with the link.
  OwnedHandle ownPipeReady;

  // This side's own pipe. Created and held by the listening thread, which lets go of it
  // as it ends (closing it); the stop cuts it off from the peer.
  PipeSlot ownPipe;
  // The peer's pipe, the send channel. Opened by the content side's start or the host's
  // peer-connect thread; let go of (closed when no send holds it) by whoever finds the
  // link broken: a failing send, the peer-gone path, the stop.
  PipeSlot peerPipe;

  bool ConnectedToPeer() const { return !peerPipe.Empty(); }

  // Host role: clears peerSeen, reports status 0 on the calling thread, then starts the
  // listening and peer-connect threads. The start and every restart.
  void StartHost();
  // Runs procedure(this) on a thread of the link. False when the link is stopping or the
  // thread could not be made.
  bool StartThread(LibraryThread::Procedure procedure);

  // The send rule: 0 without a connection to the peer; a send on the listening thread is
  // queued for the sender and returns 1 at once; any other waits for the acknowledgement.
  int Send(const char* data, int length);
  // Writes one message and reads its acknowledgement on the calling thread, one send at
  // a time. 0 when there was no connection to write to; 1 otherwise.
  int WriteAndAwaitAck(const char* data, int length);
  // Opens the peer's pipe ("server" in the messages) and makes it the send channel.
  bool OpenPeer(const wchar_t* name);
  // Lets go of end if it is still the send channel: the link to the peer is down.
  void DropPeer(const std::shared_ptr<PipeEnd>& end);

  // Ends the link: no restart, every blocked call released, every thread awaited until
  // the deadline. True when all have left; the link may then be freed.
  bool Stop(const Deadline& deadline);

 private:
  static void SenderThread(void* link);
  bool HandOff(const char* data, int length);
  bool AnyThreadInside();
  void EndWaitForClient();
  void ReleaseBlockedThreads();

  SRWLOCK sendLock_ = SRWLOCK_INIT;
  SRWLOCK threadsLock_ = SRWLOCK_INIT;
  std::vector<LibraryThread> threads_;  // under threadsLock_; ended ones go at each start
  // Messages sent inside callbacks, written in order by the one sender thread.
  TaskQueue<std::string> handedOff_;
  OwnedHandle senderWake_;  // auto-reset; closed with the link
  std::atomic<bool> senderStarted_{false};
};

// The thread procedures; each takes its PipeLink.
void PipeListenThread(void* link);
void PeerConnectThread(void* link);

namespace pipe_link {

// Opens a side's pipe the way a peer does. The peer may identify this process but not
// impersonate it.
HANDLE OpenPeerPipe(const wchar_t* name);

// Prints one diagnostic line and flushes it, so that it is seen even if the process
// dies right after.
void Print(const char* format, ...);

}  // namespace pipe_link

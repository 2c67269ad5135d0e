#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

class IEvent;
class ILmEvent;
class CLmCommand;
class ServerEvent;

// One side of the lesson link over two named pipes: this side listens on its own pipe
// and sends to the peer's. Every write is one message; the receiver answers each message
// it reads with an acknowledgement after its listener has returned, and a send returns
// only once that acknowledgement has been read.
//
// The pipe handles and the flags that the threads share are process-wide (below), so a
// process holds one transport at a time, in one role.
class PipeTransport {
 public:
  // Clears the process-wide pipe state; starts nothing.
  PipeTransport();
  // Ends the link: no restart, and every wait has a bound. Returns at once when neither
  // start operation has run.
  ~PipeTransport();
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  // A transport whose threads outlived the destructor's bounded wait is not freed, so
  // that those threads never touch freed memory.
  static void operator delete(void* memory);

  // Host role: reports status 0 through a new dispatcher for target on the calling
  // thread, then starts the listening and peer-connect threads. Always 1.
  int StartServer(ServerEvent* target);
  // Content role: starts the listening thread and opens the host's pipe; 1 when it
  // opened, 0 when not. target (the content side's ClientEvent) goes to a new dispatcher.
  int StartClient(ILmEvent* target);

  // Writes length bytes as one message to the peer's pipe and waits for the
  // acknowledgement. 0 when this side holds no open handle to the peer's pipe (nothing
  // written); 1 otherwise, also when the write or the acknowledgement failed.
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

  friend DWORD WINAPI PipeListenThread(void* transport);
  friend DWORD WINAPI PeerConnectThread(void* transport);
  friend DWORD WINAPI DeferredSendThread(void* send);

 private:
  // Writes one message to the peer's pipe and reads its acknowledgement, on this thread.
  int WriteAndAwaitAck(const char* data, int length);
  // Closes peerPipe if it holds a handle, and marks the link to the peer as down.
  void ClosePeerPipe();
  // A send made on this side's listening thread, inside a callback, goes out on a thread
  // of its own: waiting there for the peer's acknowledgement could wait on a peer whose
  // listening thread is itself waiting in a send to this side.
  int HandOff(const char* data, int length);
  // Releases and awaits every link thread; false when some outlived the bound.
  bool AwaitLinkThreads();

  // Receives every message that this side's listening thread reads; null until a start.
  IEvent* listener;
  // Host role when true; set by StartServer, cleared by StartClient.
  bool isServer;
  // The listening thread's wait for a client on the own pipe: nonzero once one came.
  std::atomic<std::int32_t> clientConnected;
  // 1 while this side holds an open handle to the peer's pipe. Every send tests it.
  std::atomic<std::int32_t> connectedToPeer;
};

DWORD WINAPI PipeListenThread(void* transport);
DWORD WINAPI PeerConnectThread(void* transport);

// Process-wide state of the link, shared by the transport and its threads. A handle
// variable is set only by a successful create or open and cleared in the same step that
// closes it; the own pipe is closed only by its listening thread, the peer's pipe by
// whoever finds the link to the peer broken.
namespace pipe_link {

extern std::atomic<HANDLE> ownPipe;
extern std::atomic<HANDLE> peerPipe;
// 1 once the listening thread has read a message; polled by the peer-connect thread.
extern std::atomic<std::int32_t> peerSeen;
// The last thread a start started: the host's peer-connect thread, or the content
// side's listening thread.
extern std::atomic<HANDLE> lastThread;
// The dispatcher of the latest StartServer; a restart reuses its target.
extern std::atomic<CLmCommand*> hostDispatcher;
// Set first by the destructor: no restart, no new open of the peer's pipe.
extern std::atomic<bool> transportStopping;

// The thread currently listening on this side's pipe; sends made on it are handed off.
extern std::atomic<DWORD> listenThreadId;

extern const wchar_t kHostPipeName[];
extern const wchar_t kContentPipeName[];

// Opens a side's pipe the way a peer does. The peer may identify this process but not
// impersonate it.
HANDLE OpenPeerPipe(const wchar_t* name);

// Every thread of the link is started here and ends through EndLinkThread, so that the
// destructor can release and account for each of them. Returns the thread (owned by
// the link), or null when it could not start or the transport is stopping.
HANDLE StartLinkThread(LPTHREAD_START_ROUTINE procedure, void* parameter);
// The last call of every link thread. While a stop runs under the loader lock a thread
// cannot finish an ordinary exit, so it ends itself at once instead.
void EndLinkThread();

// Prints one diagnostic line and flushes it, so that it is seen even if the process
// dies right after.
void Print(const char* format, ...);

}  // namespace pipe_link

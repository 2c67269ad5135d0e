// The listening thread of either side: creates the side's own pipe, waits for the peer,
// then reads one message at a time, hands it to the listener and acknowledges it.

#include <cstdio>
#include <cstring>

#include "lesson/CLmCommand.h"
#include "lesson/IEvent.h"
#include "lesson/MessageTrace.h"
#include "lesson/PipeSecurity.h"
#include "lesson/PipeTransport.h"
#include "lesson/ServerEvent.h"

using namespace pipe_link;

namespace {

// Ends this thread's part as the listening thread: thread ids are reused, and a later
// thread of the program with this id must not have its sends handed off.
void LeaveListening() {
  DWORD self = GetCurrentThreadId();
  listenThreadId.compare_exchange_strong(self, 0);
  EndLinkThread();
}

constexpr DWORD kBufferSize = 1024;
const char kAck[] = "Message received successfully";
constexpr DWORD kAckLength = sizeof(kAck);  // with its NUL: 30 bytes
const char kQuit[] = "quit\n";
constexpr int kQuitLength = 5;

void CloseOwnPipe() {
  HANDLE pipe = ownPipe.exchange(nullptr);
  if (pipe != nullptr) CloseHandle(pipe);
}

// The bytes read, taken as a NUL-terminated text, are "quit\n". The buffer may be full
// without a NUL, so the text is measured within the bytes read.
bool IsQuit(const char* buffer, DWORD read) {
  const size_t textLength = strnlen(buffer, read);
  return textLength == size_t(kQuitLength) && std::memcmp(buffer, kQuit, kQuitLength) == 0;
}

}  // namespace

DWORD WINAPI PipeListenThread(void* parameter) {
  PipeTransport* transport = static_cast<PipeTransport*>(parameter);
  const bool host = transport->isServer;
  listenThreadId.store(GetCurrentThreadId());
  transport->clientConnected.store(0);

  SECURITY_ATTRIBUTES* security = nullptr;
  if (host) {
    BuildSecurityAttributes(&pipe_security::pipeSecurity);
    if (pipe_security::pipeSecurityBuilt.load() != 0) security = &pipe_security::pipeSecurity;
  }
  HANDLE pipe = CreateNamedPipeW(
      host ? kHostPipeName : kContentPipeName, PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, security);
  if (pipe == INVALID_HANDLE_VALUE) {
    Print("\nError occurred while creating the pipe: %d", int(GetLastError()));
    LeaveListening();
    return 0;
  }
  ownPipe.store(pipe);

  Print("\nWaiting for client connection...");
  BOOL connected = ConnectNamedPipe(pipe, nullptr);
  const DWORD connectError = connected ? 0 : GetLastError();
  // A client that came between the creation and the wait is a client like any other.
  if (!connected && connectError == ERROR_PIPE_CONNECTED) connected = TRUE;
  transport->clientConnected.store(connected);
  if (!connected) {
    Print("\nError occurred while connecting to the client: %d", int(connectError));
    CloseOwnPipe();
    LeaveListening();
    return 0;
  }

  char buffer[kBufferSize];
  bool peerGone = false;
  bool restart = false;
  for (;;) {
    std::memset(buffer, 0, sizeof(buffer));
    DWORD read = 0;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = ReadFile(pipe, buffer, kBufferSize, &read, nullptr);
    if (!ok || read == 0) {
      const DWORD error = GetLastError();
      Print("\nError occurred while reading from the client: %d", int(error));
      if (error == ERROR_BROKEN_PIPE) {
        peerGone = true;
      } else {
        CloseOwnPipe();
      }
      break;
    }

    const bool quit = IsQuit(buffer, read);
    if (quit && host) {
      // The echo is acknowledged before this side acknowledges: it goes out on this
      // thread, never handed off.
      if (transport->connectedToPeer.load() != 0) {
        transport->WriteAndAwaitAck(kQuit, kQuitLength);
      }
    }

    WriteMessageTrace(stdout, buffer, int(read));
    std::fflush(stdout);
    peerSeen.store(1);
    if (transport->listener != nullptr) {
      transport->listener->OnMessage(buffer, int(read));
      std::fflush(stdout);
    }

    std::memcpy(buffer, kAck, kAckLength);
    DWORD written = 0;
    if (!WriteFile(pipe, buffer, kAckLength, &written, nullptr) || written < kAckLength) {
      Print("\nError occurred while writing to the client: %d", int(GetLastError()));
      CloseOwnPipe();
      restart = host && quit;
      break;
    }
    if (quit) {
      peerGone = true;
      break;
    }
  }

  if (peerGone) {
    // During the content side's own stop its send may still be reading the host's last
    // acknowledgement on the peer's pipe; the stop closes that pipe once it has.
    if (host || !transportStopping.load()) transport->ClosePeerPipe();
    CloseOwnPipe();
    restart = host;
  }
  if (restart && !transportStopping.load()) {
    CLmCommand* dispatcher = hostDispatcher.load();
    ServerEvent* target =
        dispatcher != nullptr ? static_cast<ServerEvent*>(dispatcher->Target()) : nullptr;
    transport->StartServer(target);
  }
  LeaveListening();
  return 0;
}

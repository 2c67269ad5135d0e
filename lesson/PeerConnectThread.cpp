// The host's peer-connect thread: once the content application has spoken, opens its
// pipe and reports the link as up.

#include "lesson/CLmCommand.h"
#include "lesson/PipeTransport.h"

using namespace pipe_link;

namespace {
constexpr DWORD kPollIntervalMs = 200;
}

DWORD WINAPI PeerConnectThread(void* parameter) {
  PipeTransport* transport = static_cast<PipeTransport*>(parameter);
  // The stop also sets peerSeen, but a restart racing with it may clear it again.
  while (peerSeen.load() == 0 && !transportStopping.load()) Sleep(kPollIntervalMs);
  if (transportStopping.load()) {
    EndLinkThread();
    return 0;
  }

  HANDLE pipe = OpenPeerPipe(kContentPipeName);
  if (pipe == INVALID_HANDLE_VALUE) {
    Print("\nError occurred while connecting to the server: %d", int(GetLastError()));
    EndLinkThread();
    return 0;
  }
  peerPipe.store(pipe);
  Print("\nCreateFile() was successful.");
  transport->connectedToPeer.store(1);

  if (CLmCommand* dispatcher = hostDispatcher.load()) dispatcher->HandleConnectionStatus(1);
  EndLinkThread();
  return 0;
}

// The listening thread of either side: creates the side's own pipe, waits for the peer,
// then reads one message at a time, hands it to the listener and acknowledges it.

#include <cstdio>
#include <cstring>
#include <new>

#include "lesson/IEvent.h"
#include "lesson/LinkTexts.h"
#include "lesson/MessageTrace.h"
#include "lesson/PipeLink.h"
#include "lesson/PipeSecurity.h"

using pipe_link::Print;

namespace {

// The bytes read, taken as a NUL-terminated text, are "quit\n". The buffer may be full
// without a NUL, so the text is measured within the bytes read.
bool IsQuit(const char* buffer, DWORD read) {
  const size_t textLength = strnlen(buffer, read);
  return textLength == size_t(link_texts::kQuitLength) &&
         std::memcmp(buffer, link_texts::kQuit, link_texts::kQuitLength) == 0;
}

std::shared_ptr<PipeEnd> CreateOwnPipe(PipeLink& link) {
  SECURITY_ATTRIBUTES* security = nullptr;
  if (link.host) {
    BuildSecurityAttributes(&pipe_security::pipeSecurity);
    if (pipe_security::pipeSecurityBuilt.load() != 0) security = &pipe_security::pipeSecurity;
  }
  OwnedFile pipe(CreateNamedPipeW(
      link.host ? link_texts::kHostPipeName : link_texts::kContentPipeName,
      PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, link_texts::kBufferSize, link_texts::kBufferSize, 0, security));
  if (!pipe) {
    Print("\nError occurred while creating the pipe: %d", int(GetLastError()));
    return nullptr;
  }
  return std::shared_ptr<PipeEnd>(new (std::nothrow) PipeEnd(std::move(pipe), true));
}

// How the message loop ended.
enum class LoopEnd { PeerGone, Failed, AckFailedAfterQuit };

LoopEnd ServePeer(PipeLink& link, HANDLE pipe) {
  char buffer[link_texts::kBufferSize];
  for (;;) {
    std::memset(buffer, 0, sizeof(buffer));
    DWORD read = 0;
    SetLastError(ERROR_SUCCESS);
    if (!ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) || read == 0) {
      const DWORD error = GetLastError();
      Print("\nError occurred while reading from the client: %d", int(error));
      return error == ERROR_BROKEN_PIPE ? LoopEnd::PeerGone : LoopEnd::Failed;
    }

    const bool quit = IsQuit(buffer, read);
    // The host's echo is acknowledged before this side acknowledges: it goes out on this
    // thread, never handed off.
    if (quit && link.host) link.WriteAndAwaitAck(link_texts::kQuit, link_texts::kQuitLength);

    WriteMessageTrace(stdout, buffer, int(read));
    std::fflush(stdout);
    link.peerSeen.store(1);
    if (link.listener != nullptr) {
      link.listener->OnMessage(buffer, int(read));
      std::fflush(stdout);
    }

    std::memcpy(buffer, link_texts::kAck, link_texts::kAckLength);
    DWORD written = 0;
    if (!WriteFile(pipe, buffer, link_texts::kAckLength, &written, nullptr) ||
        written < DWORD(link_texts::kAckLength)) {
      Print("\nError occurred while writing to the client: %d", int(GetLastError()));
      return link.host && quit ? LoopEnd::AckFailedAfterQuit : LoopEnd::Failed;
    }
    if (quit) return LoopEnd::PeerGone;
  }
}

}  // namespace

void PipeListenThread(void* parameter) {
  PipeLink& link = *static_cast<PipeLink*>(parameter);
  link.listenThreadId.store(GetCurrentThreadId());
  link.clientConnected.store(0);

  std::shared_ptr<PipeEnd> own = CreateOwnPipe(link);
  if (own != nullptr) {
    link.ownPipe.Store(own);
    Print("\nWaiting for client connection...");
  }
  // The content side greets the host only once its own pipe exists, so the host can open
  // it whenever its poll comes.
  SetEvent(link.ownPipeReady.get());

  LoopEnd end = LoopEnd::Failed;
  if (own != nullptr && !link.stopping.load()) {
    BOOL connected = ConnectNamedPipe(own->get(), nullptr);
    const DWORD connectError = connected ? 0 : GetLastError();
    // A client that came between the creation and the wait is a client like any other.
    if (!connected && connectError == ERROR_PIPE_CONNECTED) connected = TRUE;
    link.clientConnected.store(connected);
    if (connected) {
      end = ServePeer(link, own->get());
    } else {
      Print("\nError occurred while connecting to the client: %d", int(connectError));
    }
  }

  if (end == LoopEnd::PeerGone) {
    // A send of this side may still be reading the peer's last acknowledgement; the pipe
    // closes once it has.
    link.DropPeer(link.peerPipe.Load());
  }
  if (own != nullptr) link.ownPipe.Remove(own);
  own.reset();  // closes this side's pipe, unless the stop still holds it a moment

  // Thread ids are reused: a later thread of the program with this id must not have its
  // sends handed off.
  DWORD self = GetCurrentThreadId();
  link.listenThreadId.compare_exchange_strong(self, 0);

  const bool restart = end == LoopEnd::PeerGone || end == LoopEnd::AckFailedAfterQuit;
  if (link.host && restart && !link.stopping.load()) link.StartHost();
}

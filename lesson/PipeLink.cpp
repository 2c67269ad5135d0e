#include "lesson/PipeLink.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "common/SrwGuard.h"
#include "lesson/CLmCommand.h"
#include "lesson/LinkTexts.h"

using pipe_link::Print;

namespace {

// Between two rounds of releasing blocked threads during a stop.
constexpr DWORD kReleaseIntervalMs = 20;

}  // namespace

void pipe_link::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

HANDLE pipe_link::OpenPeerPipe(const wchar_t* name) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

PipeLink::PipeLink(bool host, IEvent* listener, CLmCommand* statusTarget)
    : host(host), listener(listener), statusTarget(statusTarget) {
  ownPipeReady.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  senderWake_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

PipeLink::~PipeLink() { handedOff_.clear(); }

void PipeLink::StartHost() {
  peerSeen.store(0);
  if (statusTarget != nullptr) statusTarget->HandleConnectionStatus(0);
  StartThread(PipeListenThread);
  StartThread(PeerConnectThread);
}

bool PipeLink::StartThread(LibraryThread::Procedure procedure) {
  SrwGuard guard(&threadsLock_);
  if (stopping.load()) return false;
  for (auto it = threads_.begin(); it != threads_.end();) {
    it = it->HasLeft() ? threads_.erase(it) : it + 1;
  }
  LibraryThread thread = LibraryThread::Start(procedure, this);
  if (!thread) return false;
  try {
    threads_.push_back(std::move(thread));
  } catch (...) {
    // Out of memory: the thread runs unaccounted; only the unload's settle still sees it.
  }
  return true;
}

int PipeLink::Send(const char* data, int length) {
  if (!ConnectedToPeer()) return 0;
  // Waiting here for the peer's acknowledgement could wait on a peer whose listening
  // thread is itself waiting in a send to this side.
  if (GetCurrentThreadId() == listenThreadId.load()) {
    HandOff(data, length);
    return 1;
  }
  return WriteAndAwaitAck(data, length);
}

bool PipeLink::OpenPeer(const wchar_t* name) {
  OwnedFile handle(pipe_link::OpenPeerPipe(name));
  if (!handle) {
    Print("\nError occurred while connecting to the server: %d", int(GetLastError()));
    return false;
  }
  // One read then takes one acknowledgement, never two that queued up.
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(handle.get(), &mode, nullptr, nullptr);
  std::shared_ptr<PipeEnd> end(new (std::nothrow) PipeEnd(std::move(handle), false));
  if (end == nullptr) return false;
  peerPipe.Store(std::move(end));
  Print("\nCreateFile() was successful.");
  return true;
}

void PipeLink::DropPeer(const std::shared_ptr<PipeEnd>& end) {
  if (end != nullptr) peerPipe.Remove(end);
}

int PipeLink::WriteAndAwaitAck(const char* data, int length) {
  SrwGuard turn(&sendLock_);
  const std::shared_ptr<PipeEnd> pipe = peerPipe.Load();
  if (pipe == nullptr || length < 0) return 0;
  DWORD written = 0;
  if (!WriteFile(pipe->get(), data, DWORD(length), &written, nullptr)) {
    Print("\nError occurred while writing to the server: %d", int(GetLastError()));
    DropPeer(pipe);
    return 1;
  }
  Print("\nWriteFile() was successful.");
  char ack[link_texts::kBufferSize];
  DWORD read = 0;
  SetLastError(ERROR_SUCCESS);  // an empty acknowledgement is an error without a code
  if (ReadFile(pipe->get(), ack, sizeof(ack), &read, nullptr) && read > 0) return 1;
  Print("\nError occurred while reading from the server: %d", int(GetLastError()));
  DropPeer(pipe);
  return 1;
}

bool PipeLink::HandOff(const char* data, int length) {
  if (length < 0) return false;
  std::string* message = new (std::nothrow) std::string;
  if (message == nullptr) return false;
  try {
    message->assign(data, size_t(length));
  } catch (...) {
    delete message;
    return false;
  }
  bool wake = false;
  if (!handedOff_.push(message, &wake)) {
    delete message;
    return false;
  }
  if (!senderStarted_.exchange(true) && !StartThread(SenderThread)) senderStarted_.store(false);
  if (wake) SetEvent(senderWake_.get());
  return true;
}

void PipeLink::SenderThread(void* parameter) {
  PipeLink* link = static_cast<PipeLink*>(parameter);
  while (!link->stopping.load()) {
    while (std::string* message = link->handedOff_.tryPop()) {
      if (!link->stopping.load()) link->WriteAndAwaitAck(message->data(), int(message->size()));
      delete message;
    }
    if (link->handedOff_.parkIfEmpty()) WaitForSingleObject(link->senderWake_.get(), INFINITE);
  }
}

bool PipeLink::AnyThreadInside() {
  SrwGuard guard(&threadsLock_);
  for (const LibraryThread& thread : threads_) {
    if (!thread.HasLeft()) return true;
  }
  return false;
}

void PipeLink::EndWaitForClient() {
  // A listening thread waiting for a client: be that client. The thread then reads from a
  // pipe whose client has gone and leaves.
  if (clientConnected.load() != 0 || ownPipe.Empty()) return;
  OwnedFile self(pipe_link::OpenPeerPipe(host ? link_texts::kHostPipeName
                                               : link_texts::kContentPipeName));
}

void PipeLink::ReleaseBlockedThreads() {
  EndWaitForClient();
  if (std::shared_ptr<PipeEnd> own = ownPipe.Load()) own->Cut();
  if (std::shared_ptr<PipeEnd> peer = peerPipe.Take()) peer->Cut();
  SrwGuard guard(&threadsLock_);
  for (const LibraryThread& thread : threads_) thread.CancelBlockingIo();
}

bool PipeLink::Stop(const Deadline& deadline) {
  stopping.store(true);
  if (host) peerSeen.store(1);  // a polling peer-connect thread leaves without opening
  SetEvent(senderWake_.get());
  // A listening thread still waiting for a client ends its wait at once; one serving a
  // peer gets a moment to finish the message in hand (the end of a "quit\n" exchange)
  // before the pipes are cut.
  EndWaitForClient();
  bool first = true;
  while (AnyThreadInside()) {
    if (deadline.Passed()) {
      // A thread is still inside (a callback that does not return): no peer may go on
      // seeing this side, whatever that thread does next.
      ReleaseBlockedThreads();
      return false;
    }
    if (!first) ReleaseBlockedThreads();
    first = false;
    DWORD wait = deadline.RemainingMs();
    if (wait > kReleaseIntervalMs) wait = kReleaseIntervalMs;
    Sleep(wait);
  }
  ownPipe.Take();
  peerPipe.Take();
  return true;
}

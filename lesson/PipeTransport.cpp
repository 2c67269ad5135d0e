#include "lesson/PipeTransport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "lesson/CEduEvent.h"
#include "lesson/CLmCommand.h"
#include "lesson/ServerEvent.h"

namespace pipe_link {

std::atomic<HANDLE> ownPipe{nullptr};
std::atomic<HANDLE> peerPipe{nullptr};
std::atomic<std::int32_t> peerSeen{0};
std::atomic<HANDLE> lastThread{nullptr};
std::atomic<CLmCommand*> hostDispatcher{nullptr};
std::atomic<bool> transportStopping{false};
std::atomic<DWORD> listenThreadId{0};

const wchar_t kHostPipeName[] = L"\\\\.\\Pipe\\MyNamedPipe_Server";
const wchar_t kContentPipeName[] = L"\\\\.\\Pipe\\MyNamedPipe_Client";

}  // namespace pipe_link

using namespace pipe_link;

namespace {

// The stop waits this long for the link's threads; at unload it holds up FreeLibrary.
constexpr DWORD kStopWaitMs = 2000;
// Between two rounds of releasing blocked threads.
constexpr DWORD kReleaseIntervalMs = 20;

// Every link thread that was started, until the next start finds it ended and closes it
// (or the stop does). A slot is taken and given up by compare-and-swap only.
constexpr int kMaxLinkThreads = 64;
std::atomic<HANDLE> linkThreads[kMaxLinkThreads];
// Set by a thread of the slot as the last thing it does in the library's code before an
// ordinary exit. That exit may still be waiting for the loader lock when the stop runs.
std::atomic<bool> linkThreadLeaving[kMaxLinkThreads];
// How long the stop gives a leaving thread to get through its last few instructions.
constexpr DWORD kLeavingGraceMs = 50;

// The last handed-off send: the next one waits for it so that they leave in order.
std::atomic<HANDLE> lastHandOff{nullptr};
// Set by the host's stop, which runs under the loader lock.
std::atomic<bool> endThreadsAtOnce{false};
// Set by a stop whose wait ran out; the transport's memory is then kept.
std::atomic<bool> threadsOutlivedStop{false};

const char kQuit[] = "quit\n";
constexpr int kQuitLength = 5;
constexpr int kAckBufferSize = 1024;

struct HandedOffSend {
  PipeTransport* transport;
  HANDLE previous;
  int length;
  char* data;
};

void ReapEndedThreads() {
  for (auto& slot : linkThreads) {
    HANDLE h = slot.load();
    if (h != nullptr && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 &&
        slot.compare_exchange_strong(h, nullptr)) {
      CloseHandle(h);
    }
  }
}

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

HANDLE pipe_link::StartLinkThread(LPTHREAD_START_ROUTINE procedure, void* parameter) {
  if (transportStopping.load()) return nullptr;
  ReapEndedThreads();
  HANDLE thread = CreateThread(nullptr, 0, procedure, parameter, CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) return nullptr;
  for (int i = 0; i < kMaxLinkThreads; ++i) {
    HANDLE empty = nullptr;
    if (linkThreads[i].compare_exchange_strong(empty, thread)) {
      linkThreadLeaving[i].store(false);
      break;
    }
  }
  // With every slot taken the thread still runs; only the stop cannot release it.
  ResumeThread(thread);
  return thread;
}

void pipe_link::EndLinkThread() {
  // An ordinary exit waits for the loader lock, which the unloading thread holds while
  // it waits for this one: end here, where this thread holds nothing.
  if (transportStopping.load() && endThreadsAtOnce.load()) {
    TerminateThread(GetCurrentThread(), 0);
  }
  for (int i = 0; i < kMaxLinkThreads; ++i) {
    HANDLE h = linkThreads[i].load();
    if (h != nullptr && GetThreadId(h) == GetCurrentThreadId()) {
      linkThreadLeaving[i].store(true);
      return;
    }
  }
}

DWORD WINAPI DeferredSendThread(void* parameter) {
  HandedOffSend* send = static_cast<HandedOffSend*>(parameter);
  if (send->previous != nullptr) {
    WaitForSingleObject(send->previous, INFINITE);
    CloseHandle(send->previous);
  }
  if (!transportStopping.load() && send->transport->connectedToPeer.load() != 0) {
    send->transport->WriteAndAwaitAck(send->data, send->length);
  }
  delete[] send->data;
  delete send;
  EndLinkThread();
  return 0;
}

PipeTransport::PipeTransport()
    : listener(nullptr), isServer(false), clientConnected(0), connectedToPeer(0) {
  ownPipe.store(nullptr);
  peerPipe.store(nullptr);
  peerSeen.store(0);
  transportStopping.store(false);
  endThreadsAtOnce.store(false);
}

void PipeTransport::operator delete(void* memory) {
  if (threadsOutlivedStop.exchange(false)) return;
  ::operator delete(memory);
}

int PipeTransport::StartServer(ServerEvent* target) {
  isServer = true;
  CLmCommand* dispatcher = new (std::nothrow) CLmCommand(target);
  if (dispatcher == nullptr) return 1;
  hostDispatcher.store(dispatcher);
  listener = dispatcher;
  peerSeen.store(0);
  dispatcher->HandleConnectionStatus(0);
  StartLinkThread(PipeListenThread, this);
  lastThread.store(StartLinkThread(PeerConnectThread, this));
  return 1;
}

int PipeTransport::StartClient(ILmEvent* target) {
  CEduEvent* dispatcher = new (std::nothrow) CEduEvent(target);
  if (dispatcher == nullptr) return 0;
  listener = dispatcher;
  isServer = false;
  lastThread.store(StartLinkThread(PipeListenThread, this));
  HANDLE pipe = OpenPeerPipe(kHostPipeName);
  if (pipe == INVALID_HANDLE_VALUE) {
    Print("\nError occurred while connecting to the server: %d", int(GetLastError()));
    return 0;
  }
  peerPipe.store(pipe);
  Print("\nCreateFile() was successful.");
  connectedToPeer.store(1);
  return 1;
}

void PipeTransport::ClosePeerPipe() {
  HANDLE pipe = peerPipe.exchange(nullptr);
  if (pipe != nullptr) CloseHandle(pipe);
  connectedToPeer.store(0);
}

int PipeTransport::SendToPeer(const char* data, int length) {
  if (connectedToPeer.load() == 0) return 0;
  if (GetCurrentThreadId() == listenThreadId.load()) return HandOff(data, length);
  return WriteAndAwaitAck(data, length);
}

int PipeTransport::Send(const char* data, int length) { return SendToPeer(data, length); }

int PipeTransport::WriteAndAwaitAck(const char* data, int length) {
  HANDLE pipe = peerPipe.load();
  if (pipe == nullptr) return 0;
  DWORD written = 0;
  if (!WriteFile(pipe, data, DWORD(length), &written, nullptr)) {
    const int error = int(GetLastError());
    Print("\nError occurred while writing to the server: %d", error);
    ClosePeerPipe();
    return 1;
  }
  Print("\nWriteFile() was successful.");
  char ack[kAckBufferSize];
  DWORD read = 0;
  if (ReadFile(pipe, ack, sizeof(ack), &read, nullptr) && read > 0) return 1;
  const int error = int(GetLastError());
  Print("\nError occurred while reading from the server: %d", error);
  ClosePeerPipe();
  return 1;
}

int PipeTransport::HandOff(const char* data, int length) {
  if (length < 0) return 1;
  HandedOffSend* send = new (std::nothrow) HandedOffSend{this, nullptr, length, nullptr};
  char* copy = new (std::nothrow) char[length > 0 ? length : 1];
  if (send == nullptr || copy == nullptr) {
    delete send;
    delete[] copy;
    return 1;
  }
  std::memcpy(copy, data, size_t(length));
  send->data = copy;
  send->previous = lastHandOff.load();
  HANDLE thread = StartLinkThread(DeferredSendThread, send);
  if (thread == nullptr) {
    delete[] copy;
    delete send;
    return 1;
  }
  // The next hand-off waits on this one through a handle of its own.
  HANDLE mine = nullptr;
  DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &mine, SYNCHRONIZE, FALSE,
                  0);
  lastHandOff.store(mine);
  return 1;
}

bool PipeTransport::AwaitLinkThreads() {
  const DWORD start = GetTickCount();
  for (;;) {
    HANDLE pending[kMaxLinkThreads];
    DWORD count = 0;
    bool leaving = false;
    for (int i = 0; i < kMaxLinkThreads; ++i) {
      HANDLE h = linkThreads[i].load();
      if (h == nullptr || GetThreadId(h) == GetCurrentThreadId() ||
          WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
        continue;
      }
      if (linkThreadLeaving[i].load()) {
        leaving = true;
      } else {
        pending[count++] = h;
      }
    }
    if (count == 0) {
      if (leaving) Sleep(kLeavingGraceMs);
      return true;
    }
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= kStopWaitMs) return false;

    // A listening thread may be waiting for a client that never comes, reading from a
    // peer that stays, or a thread may wait for an acknowledgement: release them all,
    // again each round, since a thread may enter its call after a release.
    if (clientConnected.load() == 0 && ownPipe.load() != nullptr) {
      HANDLE self = OpenPeerPipe(isServer ? kHostPipeName : kContentPipeName);
      if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
    }
    if (elapsed > 0) {
      if (HANDLE own = ownPipe.load()) CancelIoEx(own, nullptr);
      if (HANDLE peer = peerPipe.load()) CancelIoEx(peer, nullptr);
      for (DWORD i = 0; i < count; ++i) CancelSynchronousIo(pending[i]);
    }
    DWORD wait = kStopWaitMs - elapsed;
    if (wait > kReleaseIntervalMs) wait = kReleaseIntervalMs;
    WaitForMultipleObjects(count, pending, FALSE, wait);
  }
}

PipeTransport::~PipeTransport() {
  if (listener == nullptr) return;
  transportStopping.store(true);
  if (isServer) endThreadsAtOnce.store(true);
  if (!isServer) SendToPeer(kQuit, kQuitLength);
  if (clientConnected.load() == 0) {
    HANDLE self = OpenPeerPipe(isServer ? kHostPipeName : kContentPipeName);
    if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
  }
  if (isServer) peerSeen.store(1);

  if (!AwaitLinkThreads()) {
    // Some thread is still inside (a callback that does not return): keep what it may
    // touch, the peer's pipe and the transport's memory, alive.
    threadsOutlivedStop.store(true);
    return;
  }
  ClosePeerPipe();
  for (auto& slot : linkThreads) {
    HANDLE h = slot.exchange(nullptr);
    if (h != nullptr) CloseHandle(h);
  }
  lastThread.store(nullptr);
  if (HANDLE h = lastHandOff.exchange(nullptr)) CloseHandle(h);
}

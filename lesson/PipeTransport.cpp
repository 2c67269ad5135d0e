#include "lesson/PipeTransport.h"

#include <new>

#include "lesson/CLmCommand.h"
#include "lesson/LinkTexts.h"
#include "lesson/PipeLink.h"

namespace {
// How long StartClient waits for its listening thread to have made the pipe.
constexpr DWORD kOwnPipeWaitMs = 2000;
}  // namespace

int PipeTransport::StartServer(CLmCommand* dispatcher) {
  if (Link() != nullptr || stopped_.load()) return 1;
  PipeLink* link = new (std::nothrow) PipeLink(true, dispatcher, dispatcher);
  if (link == nullptr) return 1;
  link_.store(link);
  link->StartHost();
  return 1;
}

int PipeTransport::StartClient(IEvent* listener) {
  if (Link() != nullptr || stopped_.load()) return 0;
  PipeLink* link = new (std::nothrow) PipeLink(false, listener, nullptr);
  if (link == nullptr) return 0;
  link_.store(link);
  if (link->StartThread(PipeListenThread)) {
    WaitForSingleObject(link->ownPipeReady.get(), kOwnPipeWaitMs);
  }
  return link->OpenPeer(link_texts::kHostPipeName) ? 1 : 0;
}

int PipeTransport::SendToPeer(const char* data, int length) {
  PipeLink* link = Link();
  return link != nullptr && !link->stopping.load() ? link->Send(data, length) : 0;
}

int PipeTransport::Send(const char* data, int length) { return SendToPeer(data, length); }

bool PipeTransport::Stopping() const { return stopped_.load(); }

bool PipeTransport::Stop(const Deadline& deadline) {
  if (library_threads::ProcessExiting()) return false;
  if (stopped_.exchange(true)) return true;
  PipeLink* link = Link();
  if (link == nullptr) return true;
  if (!link->Stop(deadline)) return false;  // a thread may still use the link: keep it
  link_.store(nullptr);
  delete link;
  return true;
}

PipeTransport::~PipeTransport() {
  PipeLink* link = Link();
  if (link == nullptr || stopped_.load() || library_threads::ProcessExiting()) return;
  // The host echoes the farewell, this side's listening thread acknowledges the echo and
  // leaves, and the host's acknowledgement ends this send.
  if (!link->host) SendToPeer(link_texts::kQuit, link_texts::kQuitLength);
  Stop(Deadline(kStopWaitMs));
}

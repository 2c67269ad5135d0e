// The host's peer-connect thread: once the content application has spoken, opens its
// pipe and reports the link as up.

#include "lesson/CLmCommand.h"
#include "lesson/LinkTexts.h"
#include "lesson/PipeLink.h"

namespace {
constexpr DWORD kPollIntervalMs = 200;
}

void PeerConnectThread(void* parameter) {
  PipeLink& link = *static_cast<PipeLink*>(parameter);
  // The stop also sets peerSeen, but a restart racing with it may clear it again.
  while (link.peerSeen.load() == 0 && !link.stopping.load()) Sleep(kPollIntervalMs);
  if (link.stopping.load()) return;
  if (!link.OpenPeer(link_texts::kContentPipeName)) return;
  if (link.statusTarget != nullptr) link.statusTarget->HandleConnectionStatus(1);
}

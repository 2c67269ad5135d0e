// The content application's side of the lesson link: nine exported functions over one
// process-wide transport and one callback table.
#include <windows.h>

#include <atomic>
#include <new>

#include "KestruneLumerin.h"
#include "lesson/CEduEvent.h"
#include "lesson/ClientEvent.h"
#include "lesson/ContentSide.h"
#include "lesson/InitialResumeThread.h"
#include "lesson/LinkTexts.h"
#include "lesson/PipeTransport.h"

ContentCallbacks contentCallbacks;

namespace {

// The handle the latest createSDK returned: the address of its transport. Never
// cleared, so that later calls with it after notifyClose find no transport.
std::atomic<void*> sdkHandle{nullptr};
// The transport of the latest createSDK until notifyClose ends it.
std::atomic<PipeTransport*> contentTransport{nullptr};
// Whether connect has started the current transport. A transport links once: a second
// start would run a second listening thread over the same process-wide pipe state.
std::atomic<bool> contentTransportStarted{false};

// The transport the handle names, or null when the handle is not the latest one or
// its link has been closed.
PipeTransport* TransportOf(void* handle) {
  PipeTransport* transport = contentTransport;
  if (handle == nullptr || handle != sdkHandle.load() || transport == nullptr) return nullptr;
  return transport;
}

// Stops a transport and keeps its few bytes of storage for the life of the process: a
// later transport then never gets an address handed out before, so a stale handle can
// never name it, and a listening thread that outlived the stop's bounded wait never
// reads freed memory.
void DestroyTransport(PipeTransport* transport) { transport->~PipeTransport(); }

}  // namespace

extern "C" void* __cdecl createSDK(void) {
  contentCallbacks.Clear();
  // A transport still open from an earlier createSDK is stopped first (without a close
  // notification): two transports would share the process-wide pipe state.
  if (PipeTransport* previous = contentTransport.exchange(nullptr)) DestroyTransport(previous);

  PipeTransport* transport = new (std::nothrow) PipeTransport();
  if (transport == nullptr) return nullptr;
  contentTransportStarted = false;
  sdkHandle = transport;
  contentTransport = transport;

  StartInitialResume(&contentCallbacks);
  return transport;
}

extern "C" bool __cdecl connect(void* handle, int context) {
  PipeTransport* transport = TransportOf(handle);
  if (transport == nullptr) return false;
  if (contentTransportStarted.exchange(true)) return false;

  // Both live until the process ends, like every dispatcher of the link.
  ClientEvent* target = new (std::nothrow) ClientEvent(context);
  CEduEvent* dispatcher = target ? new (std::nothrow) CEduEvent(target) : nullptr;
  if (dispatcher == nullptr) return false;
  const bool linked = transport->StartClient(dispatcher) == 1;
  if (linked) transport->SendToPeer(link_texts::kGreeting, link_texts::kGreetingLength);

  // The host opens this side's pipe and re-sends its last checkpoint meanwhile, so the
  // checkpoint callback normally runs before the ready message leaves.
  Sleep(500);
  if (PipeTransport* current = TransportOf(handle)) current->SendReady();
  return linked;
}

extern "C" void __cdecl notifyReady(void* handle) {
  if (PipeTransport* transport = TransportOf(handle)) transport->SendReady();
}

extern "C" void __cdecl answerExcercise(void* handle, int value, const char* text) {
  if (PipeTransport* transport = TransportOf(handle)) transport->SendAnswer(value, text);
}

extern "C" void __cdecl notifyClose(void* handle) {
  PipeTransport* transport = TransportOf(handle);
  if (transport == nullptr) return;
  // Taking the transport out first makes a second or concurrent notifyClose, and any
  // send that starts meanwhile, find none.
  if (!contentTransport.compare_exchange_strong(transport, nullptr)) return;
  initialResumeStop = true;
  transport->SendClose();
  DestroyTransport(transport);
}

bool StopContentSideAtUnload(const Deadline& deadline) {
  // Like notifyClose, without its messages: the host sees this side's pipes break.
  const bool pollerDone = StopInitialResume(deadline);
  PipeTransport* transport = contentTransport.exchange(nullptr);
  const bool linkDone = transport == nullptr || transport->Stop(deadline);
  return pollerDone && linkDone;
}

extern "C" int __cdecl registerOnSuspendCallback(void* user, SuspendCallback callback) {
  contentCallbacks.user = user;
  contentCallbacks.suspend = callback;
  return 1;
}

extern "C" int __cdecl registerOnResumeCallback(void* user, ResumeCallback callback) {
  contentCallbacks.user = user;
  contentCallbacks.resume = callback;
  return 1;
}

extern "C" int __cdecl registerOnExerciseCallback(void* user, ExerciseCallback callback) {
  contentCallbacks.user = user;
  contentCallbacks.exercise = callback;
  return 1;
}

extern "C" int __cdecl registerOnCheckpointCallback(void* user, CheckpointCallback callback) {
  contentCallbacks.user = user;
  contentCallbacks.checkpoint = callback;
  return 1;
}

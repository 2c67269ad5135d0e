#include "lesson/InitialResumeThread.h"

#include <windows.h>

#include "common/Owned.h"
#include "lesson/ClientEvent.h"

std::atomic<bool> initialResumeStop{false};

namespace {

constexpr DWORD kPollIntervalMs = 100;

// Whether a poller has been started; one is enough for the whole process.
std::atomic<bool> started{false};
// The poller; set once by the one start.
LibraryThread poller;
// Wakes the poller's sleep at a stop; made with the poller, closed at the unload.
OwnedHandle wake;

void InitialResumeThread(void* parameter) {
  ContentCallbacks* callbacks = static_cast<ContentCallbacks*>(parameter);
  while (!initialResumeStop) {
    // Claiming the stop flag before the call keeps the resume from running after a
    // notifyClose that set it first.
    ResumeCallback resume = callbacks->resume;
    if (resume && !initialResumeStop.exchange(true)) {
      resume(callbacks->user);
      break;
    }
    WaitForSingleObject(wake.get(), kPollIntervalMs);
  }
}

}  // namespace

void StartInitialResume(ContentCallbacks* table) {
  if (initialResumeStop || started.exchange(true)) return;
  wake.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  poller = wake ? LibraryThread::Start(InitialResumeThread, table) : LibraryThread();
  if (!poller) started = false;
}

bool StopInitialResume(const Deadline& deadline) {
  initialResumeStop = true;
  if (!started.load()) return true;
  if (wake) SetEvent(wake.get());
  return poller.WaitLeft(deadline.RemainingMs());
}

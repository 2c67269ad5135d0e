#include "lesson/InitialResumeThread.h"

#include "lesson/ClientEvent.h"

std::atomic<bool> initialResumeStop{false};

DWORD WINAPI InitialResumeThread(void* table) {
  ContentCallbacks* callbacks = static_cast<ContentCallbacks*>(table);
  while (!initialResumeStop) {
    // Claiming the stop flag before the call keeps the resume from running after a
    // notifyClose that set it first.
    ResumeCallback resume = callbacks->resume;
    if (resume && !initialResumeStop.exchange(true)) {
      resume(callbacks->user);
      break;
    }
    Sleep(100);
  }
  return 0;
}

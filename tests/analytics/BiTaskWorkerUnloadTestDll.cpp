// A library holding the analytics client alone, for the unload test: it initialises the
// logger, commits events and waits for the send worker, so that the test can unload it
// while its send worker is busy and the process goes on.
#include <windows.h>

#include "analytics/BiEvent.h"
#include "analytics/BiLogStore.h"
#include "analytics/BiLogger.h"
#include "analytics/BiTaskWorker.h"
#include "tests/analytics/BiLoggerTestUtil.h"

extern "C" __declspec(dllexport) int __cdecl ProbeInit(const char* dir, const char* appId) {
  logger_test::UseUnreachableDevicePlatform();
  return BiLogger::init(1, appId, dir) ? 1 : 0;
}

extern "C" __declspec(dllexport) void __cdecl ProbeCommit(int first, int count) {
  for (int i = first; i < first + count; ++i) {
    BiEvent* event = BiLogger::createEvent("lumerin_sdk");
    if (!event) return;
    event->setInt("seq", i)->commit();
    deleteEvent(event);
  }
}

extern "C" __declspec(dllexport) int __cdecl ProbeDrain(DWORD timeoutMs) {
  return logger_test::Drain(biSendWorker, timeoutMs) ? 1 : 0;
}

extern "C" __declspec(dllexport) const char* __cdecl ProbeDatabasePath() {
  return BiLogStore::databasePath.c_str();
}

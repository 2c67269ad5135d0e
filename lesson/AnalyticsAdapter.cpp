#include "lesson/AnalyticsAdapter.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "analytics/BiEvent.h"
#include "analytics/BiLogger.h"

// Built before the analytics client's file-scope objects and destroyed after them: a
// priority below the default puts them first in the runtime's construction order,
// whatever the link order of the translation units.
#define LUMERIN_BEFORE_ANALYTICS __attribute__((init_priority(1000)))

const std::string AnalyticsAppId LUMERIN_BEFORE_ANALYTICS = "com.dravik.temra.education";
const std::string AnalyticsStorageDir LUMERIN_BEFORE_ANALYTICS = "c:\\testbi";
const std::string AnalyticsCategory LUMERIN_BEFORE_ANALYTICS = "lumerin_sdk";

namespace {

std::atomic<bool> loggerInitAttempted{false};
std::once_flag loggerInitOnce;

}  // namespace

void BiInitOnce() {
  if (loggerInitAttempted.load()) return;
  std::call_once(loggerInitOnce, [] {
    BiLogger::init(1, AnalyticsAppId, AnalyticsStorageDir);
    loggerInitAttempted.store(true);
  });
}

void BiLogAction(std::string action) {
  if (!loggerInitAttempted.load()) BiInitOnce();

  BiEvent* event = BiLogger::createEvent(AnalyticsCategory);
  if (event) {
    event->setString("a0", AnalyticsAppId);
    event->setString("ev", action);
    event->commit();
    deleteEvent(event);
  }

  if (action == "close") {
    Sleep(100);
    BiLogger::flush();
  }
}

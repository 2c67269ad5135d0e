#pragma once

#include <string>

// Reports the host side's lesson actions to the usage analytics client. Only the host
// side calls it: its four command sends, and the ready, close and answer notifications
// for which the host registered a callback before starting the server.

extern const std::string AnalyticsAppId;       // "com.dravik.temra.education"
extern const std::string AnalyticsStorageDir;  // "c:\testbi"
extern const std::string AnalyticsCategory;    // "lumerin_sdk"

// The process's one attempt to initialise the logger. Concurrent first callers wait
// until it has returned; there is no second attempt, whatever it returned.
void BiInitOnce();

// Records one event with "a0" = AnalyticsAppId and "ev" = action. "close" then waits
// 100 ms and requests an upload. Never fails towards the lesson link.
void BiLogAction(std::string action);

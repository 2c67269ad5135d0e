#pragma once

#include <atomic>

#include "common/LibraryThread.h"

struct ContentCallbacks;

// Set after the initial resume and by notifyClose; never cleared, so the initial
// resume happens at most once per process.
extern std::atomic<bool> initialResumeStop;

// Starts, once per process, the poller that calls the table's resume callback once, as
// soon as one is registered (polling every 100 ms). Starts nothing when initialResumeStop
// is already set or a poller runs.
void StartInitialResume(ContentCallbacks* table);

// The library's unload: the poller stops like at notifyClose, and is awaited until the
// deadline. False when it is still inside (a resume callback that has not returned).
bool StopInitialResume(const Deadline& deadline);

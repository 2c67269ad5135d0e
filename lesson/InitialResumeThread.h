#pragma once

#include <windows.h>

#include <atomic>

// Set after the initial resume and by notifyClose; never cleared, so the initial
// resume happens at most once per process.
extern std::atomic<bool> initialResumeStop;

// Polls the callback table given as its argument every 100 ms and calls its resume
// callback once, as soon as one is registered; ends at once when initialResumeStop is
// already set.
DWORD WINAPI InitialResumeThread(void* table);

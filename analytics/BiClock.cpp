/*
 * Reads the Windows system time, counted from 1601, and rebases it to Unix milliseconds, dropping
 * whatever is below one millisecond.
 */
#include "analytics/BiClock.h"

#include <windows.h>

int64_t (*biClockMillis)() = systemClockMillis;

int64_t systemClockMillis() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const int64_t ticks = int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  constexpr int64_t kTicksPerMs = 10000;          // 100 ns ticks
  constexpr int64_t kEpochMs = 11644473600000LL;  // 1601 to 1970
  return ticks / kTicksPerMs - kEpochMs;
}

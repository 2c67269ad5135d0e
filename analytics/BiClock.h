#pragma once

#include <cstdint>

// The wall clock of the analytics client, milliseconds since 1970-01-01 00:00 UTC: the
// events' time members, the rows' insert time and the configuration's expiry all read it.
// Tests replace it to reach dates they cannot wait for and to hold the time still.
// Constant-initialised, so it is usable before and after every file-scope object.
extern int64_t (*biClockMillis)();

// The real one: the system clock, which the C runtime's clocks read too, read directly
// (through the runtime one reading costs about fifty times as much under Wine).
int64_t systemClockMillis();

// biClockMillis in whole seconds, rounded down.
inline int64_t biClockSeconds() {
  const int64_t ms = biClockMillis();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// Fixture: prints what the library reads about the process it runs in, one item a line,
// so that a test can run it with a version resource of its choice and a locale of its
// choice.
#include <cstdio>

#include "analytics/DeviceInfo.h"

int main() {
  std::printf("version=%s\n", getHostAppVersion().c_str());
  std::printf("locale=%s\n", getUserLocaleName().c_str());
  return 0;
}

// The analytics client's file-scope objects, in the one order in which they must be built
// at load (and destroyed in reverse at unload). Keeping them in one translation unit is
// what fixes that order.
#include <string>

#include "analytics/BiLogStore.h"
#include "analytics/DeviceInfo.h"

// task workers and BiLogger::environment come here

std::string deviceSerial;
std::string deviceManufacturer;
std::string deviceOsVersion;

// BiLogger::hostAppVersion and the BiServerConfig record come here

std::string BiLogStore::databasePath;
const std::string BiLogStore::fileSuffix = ".bilogclient";

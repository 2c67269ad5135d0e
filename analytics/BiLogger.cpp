#include "analytics/BiLogger.h"

#include <time.h>

#include <iostream>
#include <new>

#include "analytics/BiEvent.h"
#include "analytics/BiLogStore.h"
#include "analytics/BiServerConfig.h"
#include "analytics/DeviceInfo.h"

// environment and hostAppVersion are built with the other file-scope objects, in their
// order (BiFileScope.cpp); these two are plain values.
bool BiLogger::initialized = false;
int32_t BiLogger::version = 0;

bool BiLogger::init(int32_t newVersion, std::string appId, std::string storageDir) {
  if (initialized) return true;
  try {
    version = newVersion;
    biServerConfig.ownAppId = appId;
    initialized = initStoragePath(storageDir, appId);
    // Device data and host version are read once here, whatever the storage step gave.
    serialNumber();
    hostAppVersion = getHostAppVersion();
    // The C runtime reads the time zone once, here, before any event needs it.
    _tzset();
  } catch (...) {
    // Only a copy of a text can throw (no memory); the result says what was reached.
  }
  if (!initialized) std::cerr << "init fail, BiLogger will not function." << std::endl;
  return initialized;
}

BiEvent* BiLogger::createEvent(std::string category) {
  if (!initialized) {
    std::cerr << "BiLogger is not initialized. Please call init() first." << std::endl;
    return nullptr;
  }
  try {
    return new BiEvent(std::move(category));
  } catch (...) {
    return nullptr;
  }
}

std::string BiLogger::serialNumber() {
  if (deviceSerial.empty()) collectDeviceInfo();
  return deviceSerial;
}

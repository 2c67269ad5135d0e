// The analytics client's file-scope objects, in the one order in which they must be built
// at load (and destroyed in reverse at unload). Keeping them in one translation unit is
// what fixes that order.
#include <iostream>  // builds the standard streams before every object below
#include <string>

#include "analytics/BiLogStore.h"
#include "analytics/DeviceInfo.h"

#include "analytics/BiLogger.h"
#include "analytics/BiServerConfig.h"
#include "analytics/BiTaskWorker.h"
#include "analytics/HttpsClient.h"

// The send worker, then the flush worker; each builds its event, nothing more.
BiTaskWorker biSendWorker;
BiTaskWorker biFlushWorker;
std::string BiLogger::environment = "default";

std::string deviceSerial;
std::string deviceManufacturer;
std::string deviceOsVersion;

std::string BiLogger::hostAppVersion;
BiServerConfig biServerConfig;

std::string BiLogStore::databasePath;
const std::string BiLogStore::fileSuffix = ".bilogclient";

bool biStopWorkers(const Deadline& deadline) {
  if (library_threads::ProcessExiting()) return false;
  biSendWorker.requestStop();
  biFlushWorker.requestStop();
  httpsAbortAll();  // an exchange in flight reads nothing more once it returns
  const bool sendDone = biSendWorker.awaitStop(deadline);
  return biFlushWorker.awaitStop(deadline) && sendDone;
}

namespace {

// Built last, so destroyed first: the workers' tasks use the objects above, so the
// workers stop before any of them goes.
struct WorkersStopFirst {
  ~WorkersStopFirst() { biStopWorkers(Deadline(BiTaskWorker::kDefaultStopWaitMs)); }
} workersStopFirst;

}  // namespace

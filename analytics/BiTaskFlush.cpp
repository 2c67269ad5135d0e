#include "analytics/BiTaskFlush.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "analytics/BiLogStore.h"
#include "analytics/BiServerConfig.h"
#include "analytics/GzipBody.h"
#include "analytics/HttpsClient.h"

namespace {

const int kAttempts = 3;
// No further batch once this many rows have been loaded in one flush.
const int32_t kRowsPerFlush = 500;

// The batch buffer of packageSize bytes and the body buffer of about 1.05 times it must
// both stay within signed 32-bit sizes.
bool batchBuffersFit(int32_t packageSize) {
  return int64_t(packageSize) + packageSize / 20 + 24 <= INT32_MAX;
}

}  // namespace

BiTaskFlush::BiTaskFlush(std::string environment, bool allEnvironments,
                         BiServerConfig* serverConfig)
    : BiTaskBase(std::move(environment)),
      allEnvironments(allEnvironments),
      serverConfig(serverConfig) {}

void BiTaskFlush::execute(BiLogStore* store, const std::atomic<bool>* stop) {
  // The worker's thread has no handler; what cannot be done stays stored.
  try {
    run(store, stop);
  } catch (...) {
  }
}

void BiTaskFlush::run(BiLogStore* store, const std::atomic<bool>* stop) {
  auto stopped = [stop] { return stop != nullptr && stop->load(); };
  if (stopped() || store == nullptr || serverConfig == nullptr) return;
  if (allEnvironments) environment = store->getEnvironment();
  if (stopped() || environment.empty()) return;
  if (!serverConfig->refresh(store, environment)) return;

  store->removeDuplicates();
  store->removeInvalidRows();

  const int32_t maxRows = serverConfig->packageLine;
  const int32_t maxBytes = serverConfig->packageSize;
  // A configuration whose limits give no usable batch sends nothing; the rows wait for a
  // configuration that does.
  if (maxRows < 1 || !batchBuffersFit(maxBytes)) return;

  int attempts = kAttempts;
  int32_t total = 0;
  bool goOn = false;
  do {
    char* data = nullptr;
    int32_t length = 0;
    int32_t* ids = nullptr;
    const int32_t n = store->loadBatch(environment, &data, &length, maxRows, maxBytes,
                                       !allEnvironments, &ids);
    std::unique_ptr<char[]> batch(data);
    std::unique_ptr<int32_t[]> batchIds(ids);
    total += n;

    bool nextEnvironment = false;
    if (n > 0) {
      if (!data || !ids || length < 0) return;
      const void* body = data;
      uint32_t bodyLength = static_cast<uint32_t>(length);
      GzipBody gzip;
      if (serverConfig->compressUploads) {
        // A body that could not be built is never sent; its rows stay for a later flush.
        if (!gzip.build(data, length, maxBytes)) return;
        body = gzip.data();
        bodyLength = gzip.size();
      }
      while (!stopped() && attempts > 0) {
        const std::wstring host = serverConfig->uploadHostFor(environment);
        const std::wstring path = logUploadPath();
        if (httpsPostSucceeded(host, path, body, bodyLength)) {
          store->deleteByIds(ids, n);
          attempts = kAttempts;
          break;
        }
        --attempts;
      }
    } else if (allEnvironments) {
      // An empty load while rows are still named (used up, new ones, or a busy database)
      // costs an attempt, so that it cannot repeat without end.
      environment = store->getEnvironment();
      if (!environment.empty()) {
        --attempts;
        nextEnvironment = true;
      }
    }
    goOn = !stopped() && allEnvironments && (n > 0 || nextEnvironment) && attempts > 0 &&
           total < kRowsPerFlush;
  } while (goOn);
}

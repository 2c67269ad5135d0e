// A library built like the product (the whole lesson library, the analytics client as
// needed) plus watchers that record when the adapter's texts and the analytics client's
// file-scope objects are built and freed, and whether the host object's transport had
// stopped by then.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "analytics/BiLogStore.h"
#include "analytics/BiLogger.h"
#include "analytics/BiTaskWorker.h"
#include "lesson/AnalyticsAdapter.h"
#include "lesson/CKestruneLumerin.h"
#include "lesson/PipeTransport.h"

namespace {

// Filled at load by the watchers' constructors, read by the test after LoadLibrary.
struct Built {
  int firstSawAppId = -1;        // the watcher built before the adapter's texts
  int secondSawAppId = -1;       // the watcher built right after them
  int secondSawFileSuffix = -1;  // ... when the analytics client's objects should not be
} built;

// What the unload reports, in the test's memory (the library is gone when it is read).
struct Unload {
  int sequence;
  int pathFreed;        // BiLogStore::databasePath's buffer, an analytics client object
  int transportStoppedWhenPathFreed;
  int secondWatcherGone;
  int appIdFreed;       // the adapter's application identifier's buffer
  int firstWatcherGone;
};
Unload* report = nullptr;

std::atomic<const void*> watchedPath{nullptr};
std::atomic<const void*> watchedAppId{nullptr};

int Next() { return ++report->sequence; }

struct FirstWatcher {
  FirstWatcher() { built.firstSawAppId = AnalyticsAppId.size() != 0; }
  ~FirstWatcher() {
    if (report) report->firstWatcherGone = Next();
  }
};

struct SecondWatcher {
  SecondWatcher() {
    built.secondSawAppId = AnalyticsAppId == "com.dravik.temra.education";
    built.secondSawFileSuffix = BiLogStore::fileSuffix.size() != 0;
  }
  ~SecondWatcher() {
    if (report) report->secondWatcherGone = Next();
  }
};

// Around the adapter's priority: one before, one after.
FirstWatcher firstWatcher __attribute__((init_priority(999)));
SecondWatcher secondWatcher __attribute__((init_priority(1001)));

}  // namespace

void operator delete(void* memory) noexcept {
  if (memory != nullptr && report != nullptr) {
    if (memory == watchedPath.load()) {
      report->pathFreed = Next();
      CKestruneLumerin* host = CKestruneLumerin::IfBuilt();
      report->transportStoppedWhenPathFreed = host != nullptr && host->LinkStopping() ? 1 : 0;
    } else if (memory == watchedAppId.load()) {
      report->appIdFreed = Next();
    }
  }
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

extern "C" __declspec(dllexport) const Built* __cdecl ProbeBuilt() { return &built; }

// Initialises the logger in dir (so that the adapter's own attempt finds it done), starts
// the host's server and watches what the unload frees. False when a step failed.
extern "C" __declspec(dllexport) bool __cdecl ProbeStart(const char* dir, Unload* out) {
  if (!BiLogger::init(1, AnalyticsAppId, dir)) return false;
  if (BiLogStore::databasePath.size() < 16) return false;  // a short text has no buffer
  if (!CKestruneLumerin::Instance().RunServer()) return false;
  watchedPath.store(BiLogStore::databasePath.data());
  watchedAppId.store(AnalyticsAppId.data());
  report = out;
  return true;
}

namespace {

// Counts the stored rows on the send worker's own connection, in its turn.
class CountRowsTask : public BiTaskBase {
 public:
  CountRowsTask(HANDLE done, std::atomic<int>* rows) : done_(done), rows_(rows) {}
  void execute(BiLogStore* store, const std::atomic<bool>*) override {
    rows_->store(store->_getFirstInteger("select count(*) from bi_logs;"));
    SetEvent(done_);
  }

 private:
  HANDLE done_;
  std::atomic<int>* rows_;
};

}  // namespace

// The rows stored so far, as the send worker sees them once it has stored everything
// posted before; -1 when it did not answer within timeoutMs.
extern "C" __declspec(dllexport) int __cdecl ProbeStoredRows(DWORD timeoutMs) {
  static std::atomic<int> rows{-1};  // outlives a task that answers late
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  rows.store(-1);
  biSendWorker.post(new (std::nothrow) CountRowsTask(done, &rows));
  if (WaitForSingleObject(done, timeoutMs) != WAIT_OBJECT_0) return -1;  // done left open
  CloseHandle(done);
  return rows.load();
}

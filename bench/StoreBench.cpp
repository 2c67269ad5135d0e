// The event store against SQLite itself: saveLog inserts per second next to plain
// autocommit inserts of the same rows (prepare, bind, step, finalise) on a twin database
// file, interleaved in rounds so that both see the same machine; then the time and the
// peak memory of reading one 500-row batch. Prints its figures; run by hand under Wine.
#include <windows.h>
#include <psapi.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "analytics/BiLogStore.h"
#include "common/Utf8.h"

namespace {

// Live and peak bytes of C++ heap allocations (the batch buffer and id array).
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

}  // namespace

// Puts a 16-byte header before each block and keeps the requested size in it, so that delete can
// subtract the same figure. A request for 100 bytes takes 116 from malloc but counts as 100.
// Sixteen, not sizeof(size_t), keeps the alignment malloc gave.
void* operator new(size_t size) {
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = size;
  const long long now = liveBytes += (long long)size;
  long long peak = peakBytes.load();
  // A failed exchange reloads peak, so the loop ends once this thread has stored now or another
  // has stored at least as much.
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}
void* operator new[](size_t size) { return operator new(size); }
// Goes through the counting form, since delete expects the header on every block.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
// Steps back over the header to the pointer malloc returned; the other delete forms all end here.
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  liveBytes -= (long long)*reinterpret_cast<size_t*>(base);
  std::free(base);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A usage event record of about the size the logger writes.
std::string record(int i) {
  // Both numbers keep their digit count (10 and 13) as i grows, so all records have the same
  // length; main relies on this when it sizes the batch from rows[0].
  return "{\"a0\":\"com.dravik.temra.education\",\"app_id\":\"com.dravik.temra.education\","
         "\"app_version\":\"1.2.3.4\",\"category\":\"lumerin_sdk\",\"environment\":\"default\","
         "\"ev\":\"checkpoint\",\"locale\":\"en_US\",\"manufacturer\":\"Microsoft Corporation\","
         "\"sdk_int\":\"10.0.19045\",\"serial_num\":\"4C4C4544-0042-3510-8051-B7C04F4E3232\","
         "\"timestamp\":" +
         std::to_string(1700000000 + i) + ",\"tms\":" + std::to_string(1700000000000LL + i) +
         ",\"tz\":3600000,\"version\":1}\n";
}

bool plainInsert(sqlite3* db, const std::string& environment, const std::string& content) {
  const std::string sql = "insert into bi_logs(timestamp, environment, content) values(" +
                          std::to_string((long long)_time64(nullptr)) + ", ?, ?);";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
  // SQLITE_STATIC makes SQLite use the caller's bytes without a copy; both strings outlive the
  // finalise below.
  sqlite3_bind_text(stmt, 1, environment.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, content.c_str(), -1, SQLITE_STATIC);
  const bool done = sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  return done;
}

// A database file with the store's schema, made by a store of its own.
bool makeDatabase(const std::string& path) {
  // The path is one static for all stores, so it has to be set before open.
  BiLogStore::databasePath = path;
  BiLogStore maker;
  return maker.open();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = 10;
  // Rows per round: the default makes 10 * 100 = 1000 rows a side. Below 50 there are fewer than
  // the 500 rows that the batch read asks for.
  const int perRound = argc > 1 ? std::atoi(argv[1]) : 100;

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The process id keeps runs at the same time out of each other's files.
  const std::string dir = WideToUtf8(temp) + "lumerin_store_bench_" +
                          std::to_string(GetCurrentProcessId());
  CreateDirectoryW(Utf8ToWide(dir).c_str(), nullptr);
  const std::string storePath = dir + "\\store.bilogclient";
  const std::string plainPath = dir + "\\plain.bilogclient";
  if (!makeDatabase(plainPath) || !makeDatabase(storePath)) {
    std::printf("could not create the databases in %s\n", dir.c_str());
    return 1;
  }

  BiLogStore::databasePath = storePath;
  BiLogStore store;
  sqlite3* plain = nullptr;
  sqlite3_open_v2(plainPath.c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr);

  std::vector<std::string> rows;
  // Built before any clock starts, so that making the strings counts against neither side.
  for (int i = 0; i < rounds * perRound; ++i) rows.push_back(record(i));

  double storeSeconds = 0, plainSeconds = 0;
  int storeFailures = 0, plainFailures = 0;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so neither always runs on a warmer cache.
    for (int pass = 0; pass < 2; ++pass) {
      // Round 0 gives true then false (store first), round 1 false then true (plain first).
      const bool storeTurn = (pass == 0) == (r % 2 == 0);
      const auto start = Clock::now();
      // Both passes of a round insert the same slice: with 100 per round, round 3 takes rows 300
      // to 399.
      for (int i = r * perRound; i < (r + 1) * perRound; ++i) {
        if (storeTurn) {
          storeFailures += store.saveLog("default", rows[size_t(i)]) ? 0 : 1;
        } else {
          plainFailures += plainInsert(plain, "default", rows[size_t(i)]) ? 0 : 1;
        }
      }
      (storeTurn ? storeSeconds : plainSeconds) += seconds(start, Clock::now());
    }
  }
  const int total = rounds * perRound;
  // Failed inserts count in total too, so a rate means something only beside a failure count of 0.
  const double storeRate = total / storeSeconds;
  const double plainRate = total / plainSeconds;
  std::printf("inserts: %d rows of %u bytes each side, %d rounds\n", total,
              unsigned(rows[0].size()), rounds);
  std::printf("saveLog        %10.1f inserts/s (%d failed)\n", storeRate, storeFailures);
  std::printf("plain SQLite   %10.1f inserts/s (%d failed)\n", plainRate, plainFailures);
  std::printf("ratio saveLog / plain = %.3f (goal at least 0.9)\n", storeRate / plainRate);

  // One 500-row batch out of the stored rows, under a byte limit that lets all 500 in.
  const int batchRows = 500;
  const int32_t maxBytes = int32_t(batchRows * rows[0].size() + 1024);
  const int repeats = 20;
  double best = 1e9, sum = 0;
  long long heapPeak = 0;
  long long sqlitePeak = 0;
  int32_t lastN = 0, lastLength = 0;
  for (int k = 0; k < repeats; ++k) {
    char* data = nullptr;
    int32_t* ids = nullptr;
    int32_t length = 0;
    const long long before = liveBytes.load();
    // Drops the peak to the present level, so that rows and other live blocks stay out of this
    // read's figure.
    peakBytes = before;
    // Passing 1 resets SQLite's own high-water mark to its current use; its heap does not go
    // through operator new and needs this second measure.
    sqlite3_memory_highwater(1);
    const long long sqliteBefore = sqlite3_memory_used();
    const auto start = Clock::now();
    lastN = store.loadBatch("default", &data, &length, batchRows, maxBytes, false, &ids);
    const double took = seconds(start, Clock::now());
    // Overwritten on each pass: the peaks printed are those of the last read, while best and mean
    // cover all 20.
    heapPeak = peakBytes.load() - before;
    sqlitePeak = sqlite3_memory_highwater(0) - sqliteBefore;
    lastLength = length;
    // The caller owns both arrays. Freeing them here keeps the cost out of the timing and the
    // bytes out of the next baseline.
    delete[] data;
    delete[] ids;
    best = took < best ? took : best;
    sum += took;
  }
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  // The peak covers the whole process since it started, inserts included, not just the reads.
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  std::printf("loadBatch: %d rows, %d bytes; best %.3f ms, mean %.3f ms over %d reads\n", lastN,
              lastLength, best * 1e3, sum / repeats * 1e3, repeats);
  std::printf("loadBatch peak memory: %lld bytes of batch buffer and ids (new[]), "
              "%lld bytes more of SQLite heap at its high-water mark\n",
              heapPeak, sqlitePeak);
  std::printf("process peak working set %.1f MiB\n", counters.PeakWorkingSetSize / 1048576.0);

  // Both databases are closed before the directory goes, because Windows may refuse to delete open
  // files. The error_code overload reports a failure without throwing, so leftovers do not fail
  // the run.
  store.close();
  sqlite3_close(plain);
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(Utf8ToWide(dir)), ignored);
  return 0;
}

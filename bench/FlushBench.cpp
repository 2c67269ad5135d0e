// A flush of 500 stored rows against the local analytics service, next to a bare WinHTTP
// loop that POSTs the same bodies in the same run (rounds interleaved, so both see the same
// machine); then the gzip builder's speed and ratio next to zlib's own gzip output of the
// same batch. Prints its figures. Run through tests/service/with-service (the flush-bench
// target does that).
#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "analytics/BiLogStore.h"
#include "analytics/BiServerConfig.h"
#include "analytics/BiTaskFlush.h"
#include "analytics/GzipBody.h"
#include "common/Utf8.h"
#include "tests/service/TestService.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kRows = 500;
// An odd number, so that median returns the true middle round: index 5 / 2 = 2 of the sorted
// times.
const int kRounds = 5;
// Goes to the service as package_line and also sets how many records the small gzip batch holds.
const int kLine = 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The record depends on n alone, so runs are repeatable. For n = 4 the version ends in .4, ev is
// "checkpoint" (4 % 3 = 1), the serial number contains 8004, timestamp is 1766000004 and tms is
// 1766000000548. The closing newline lets records be joined into a batch by plain appending.
std::string eventRecord(int n) {
  char buf[512];
  std::snprintf(buf, sizeof(buf),
                "{\"a0\":\"com.dravik.temra.education\",\"app_id\":\"com.dravik.temra.education\","
                "\"app_version\":\"3.2.1.%d\",\"category\":\"lumerin_sdk\",\"environment\":"
                "\"default\",\"ev\":\"%s\",\"locale\":\"en-GB\",\"manufacturer\":\"Microsoft "
                "Corporation\",\"sdk_int\":\"10.0.19045\",\"serial_num\":\"4C4C4544-0042-3510-8"
                "%03d-B4C04F4D4C32\",\"timestamp\":%d,\"tms\":%lld,\"tz\":3600000,\"version\":1}\n",
                n % 7, (n % 3 == 0 ? "exercise" : n % 3 == 1 ? "checkpoint" : "resume"), n % 1000,
                1766000000 + n, 1766000000000LL + n * 137LL);
  return buf;
}

// Adds kRows rows through a connection of its own, in one transaction, so the inserts share a
// single commit. The table bi_logs must already exist.
void insertRows(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "insert into bi_logs(timestamp, environment, content) values(?, 'default', ?);",
                     -1, &stmt, nullptr);
  // Carries on across calls: the second round starts at record 500, so no round stores the records
  // of an earlier one.
  static int serial = 0;
  for (int i = 0; i < kRows; ++i, ++serial) {
    const std::string content = eventRecord(serial);
    sqlite3_bind_int64(stmt, 1, 1766000000 + serial);
    // SQLITE_TRANSIENT makes SQLite take its own copy, since content is destroyed at the end of
    // each pass while the binding outlives the reset.
    sqlite3_bind_text(stmt, 2, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The least a client can do per body: its own handles, one POST with the body as optional
// data, the status read; no reply body.
bool barePost(const std::wstring& host, const std::string& body) {
  HINTERNET s = WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  // Each handle is opened only if the one before it exists, so a failure leaves the rest null,
  // makes ok false and skips their closing below.
  HINTERNET c = s ? WinHttpConnect(s, host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0) : nullptr;
  HINTERNET r = c ? WinHttpOpenRequest(c, L"POST", L"/log/f/", nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)
                  : nullptr;
  DWORD status = 0, size = sizeof(status);
  bool ok = r && WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                    const_cast<char*>(body.data()), DWORD(body.size()),
                                    DWORD(body.size()), 0) &&
            WinHttpReceiveResponse(r, nullptr) &&
            WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                WINHTTP_NO_HEADER_INDEX) &&
            status == 200;
  if (r) WinHttpCloseHandle(r);
  if (c) WinHttpCloseHandle(c);
  if (s) WinHttpCloseHandle(s);
  return ok;
}

std::string zlibGzip(const std::string& data) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write the gzip header and trailer itself, where
  // GzipBody asks for raw deflate and adds its own.
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Asked after deflateInit2, so the bound covers the gzip framing too and the single deflate call
  // below has room to finish.
  std::string out(deflateBound(&s, uLong(data.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = uInt(data.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = uInt(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Sorts its own copy, so the caller's order stays. The list must not be empty, and an even count
// gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void gzipFigures(const std::string& label, const std::string& batch) {
  // Aims at about 20 MB of input whatever the batch size, but at least three passes: a batch of
  // 1,000,000 bytes runs 19 times, one of 10,000,000 bytes would give 1 and is raised to 3.
  const int reps = std::max(3, int(20000000 / (batch.size() + 1)));
  GzipBody body;
  auto t0 = Clock::now();
  // Passing the batch's own size as packageSize keeps the output buffer in proportion to the
  // batch. Each build allocates a new buffer, and so does zlibGzip, so both timings include an
  // allocation.
  for (int i = 0; i < reps; ++i) body.build(batch.data(), int32_t(batch.size()), int32_t(batch.size()));
  const double ours = seconds(Clock::now() - t0);
  std::string theirs;
  t0 = Clock::now();
  for (int i = 0; i < reps; ++i) theirs = zlibGzip(batch);
  const double zlib = seconds(Clock::now() - t0);
  // Counts uncompressed input in units of 1e6 bytes. The printed ratio is compressed over
  // uncompressed size, so smaller is better.
  const double mb = double(batch.size()) * reps / 1e6;
  std::printf("gzip %-22s %8zu bytes: builder %7.1f MB/s ratio %.3f (%u bytes) | zlib gzip %7.1f MB/s ratio %.3f (%zu bytes)\n",
              label.c_str(), batch.size(), mb / ours, double(body.size()) / batch.size(),
              body.size(), mb / zlib, double(theirs.size()) / batch.size(), theirs.size());
}

}  // namespace

int main() {
  if (!testservice::available()) {
    std::fprintf(stderr, "run through tests/service/with-service\n");
    return 2;
  }
  // Set before open; insertRows later opens the same path through its second connection.
  BiLogStore::databasePath = testservice::privatePath("bench.bilogclient");
  BiLogStore store;
  if (!store.open()) return 1;
  testservice::configure(
      {testservice::Rule{"/init/", {testservice::reply(200,
          "{\"compress\":true,\"url\":null,\"expire_time\":3600,\"version\":1,\"dev_app_id\":[],"
          "\"package_size\":65536,\"package_line\":" + std::to_string(kLine) + "}")}}});
  // The configuration is taken up once, before the clock runs.
  if (!biServerConfig.refresh(&store, "default")) {
    std::fprintf(stderr, "no configuration from the service\n");
    return 1;
  }
  const std::wstring host = Utf8ToWide(BiServerConfig::productionHost());
  // Stays false throughout, so no flush is told to stop early.
  std::atomic<bool> stop{false};

  std::vector<double> flushTimes, bareTimes;
  size_t posts = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Filling the store comes before the clock starts, so the inserts are not part of the flush
    // time.
    insertRows(BiLogStore::databasePath);
    // The bare loop posts to the same path as the flush, so the list is counted afresh each round,
    // and only entries from this index on belong to the coming flush. If a round logged 25 flush
    // and 25 bare requests, the next would start at 50.
    const size_t before = testservice::requests("/log/f/").size();
    auto t0 = Clock::now();
    BiTaskFlush task("", true, &biServerConfig);
    task.execute(&store, &stop);
    flushTimes.push_back(seconds(Clock::now() - t0));
    auto sent = testservice::requests("/log/f/");
    std::vector<std::string> bodies;
    // The bodies are copied between the two timed spans, so that reading the service's list counts
    // towards neither.
    for (size_t i = before; i < sent.size(); ++i) bodies.push_back(sent[i].body);
    // Overwritten each round, so the figures per POST below divide by the last round's count.
    posts = bodies.size();

    t0 = Clock::now();
    for (const std::string& b : bodies) barePost(host, b);
    bareTimes.push_back(seconds(Clock::now() - t0));
  }
  // Counted once after all the rounds, so it includes rows that any of the flushes left behind.
  const int left = store._getFirstInteger("select count(*) from bi_logs;");
  const double flush = median(flushTimes), bare = median(bareTimes);
  std::printf("flush of %d rows, package_line %d, gzip: %zu POSTs, %d rows left\n", kRows, kLine,
              posts, left);
  std::printf("  flush      median %.3f s (%.1f ms per POST)\n", flush, 1000 * flush / posts);
  std::printf("  bare loop  median %.3f s (%.1f ms per POST)\n", bare, 1000 * bare / posts);
  std::printf("  ratio flush / bare: %.2f (goal at most 1.2)\n", flush / bare);

  // Starts again from record 0, independent of the serial in insertRows, so the gzip input is the
  // same however many rounds ran.
  std::string batch;
  for (int i = 0; i < kLine; ++i) batch += eventRecord(i);
  gzipFigures("one batch (20 rows)", batch);
  std::string big;
  for (int i = 0; i < kRows; ++i) big += eventRecord(i);
  gzipFigures("500 rows", big);
  return 0;
}

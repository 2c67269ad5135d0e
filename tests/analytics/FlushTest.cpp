#include <gtest/gtest.h>
#include <sqlite3.h>
#include <windows.h>
#include <zlib.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/BiEvent.h"
#include "analytics/BiLogStore.h"
#include "analytics/BiLogger.h"
#include "analytics/BiServerConfig.h"
#include "analytics/BiTaskFlush.h"
#include "analytics/BiTaskWorker.h"
#include "common/Utf8.h"
#include "tests/analytics/BiLoggerTestUtil.h"
#include "tests/service/TestService.h"

namespace {

using testservice::Reply;
using testservice::Request;
using testservice::Rule;

struct Limits {
  bool compress = false;
  int32_t packageSize = 1 << 20;
  int32_t packageLine = 1000;
  std::string url = "null";
};

std::string configText(const Limits& l) {
  return std::string("{\"compress\":") + (l.compress ? "true" : "false") + ",\"url\":" + l.url +
         ",\"expire_time\":3600,\"version\":1,\"dev_app_id\":[],\"package_size\":" +
         std::to_string(l.packageSize) + ",\"package_line\":" + std::to_string(l.packageLine) +
         "}";
}

std::string record(int n, size_t width = 0) {
  std::string s = "{\"ev\":\"close\",\"n\":" + std::to_string(n) + ",\"pad\":\"";
  const std::string tail = "\"}\n";
  if (s.size() + tail.size() < width) s.append(width - s.size() - tail.size(), 'x');
  return s + tail;
}

// The stored rows of the test's database, read and written on a connection of the test's
// own, which waits while the flush's connection holds the database.
class Rows {
 public:
  explicit Rows(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 20000);
  }
  ~Rows() { sqlite3_close(db_); }

  // Inserts in one transaction, each row one second after the one before, so that the
  // flush's oldest-first order is the insertion order. True when every row is stored.
  bool insert(const std::string& environment, const std::vector<std::string>& contents) {
    bool ok = exec("begin immediate;");
    sqlite3_stmt* stmt = nullptr;
    ok = ok && sqlite3_prepare_v2(db_,
                                  "insert into bi_logs(timestamp, environment, content) "
                                  "values(?, ?, ?);",
                                  -1, &stmt, nullptr) == SQLITE_OK;
    for (const std::string& c : contents) {
      if (!ok) break;
      sqlite3_bind_int64(stmt, 1, ++clock_);
      sqlite3_bind_text(stmt, 2, environment.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, c.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(stmt) == SQLITE_DONE;
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return exec(ok ? "commit;" : "rollback;") && ok;
  }

  bool exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  std::vector<std::string> contents() {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "select content from bi_logs order by _ID;", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  int64_t clock_ = 1700000000;
};

std::string join(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to && i < parts.size(); ++i) s += parts[i];
  return s;
}

class Flush : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testservice::available()) << "no local service";
    BiLogStore::databasePath = testservice::privatePath("flush.bilogclient");
    ASSERT_TRUE(store.open());  // creates the schema
    rows.reset(new Rows(BiLogStore::databasePath));
  }

  void serve(const Limits& limits, std::vector<Reply> uploads = {testservice::reply(200)}) {
    testservice::configure({Rule{"/init/", {testservice::reply(200, configText(limits))}},
                            Rule{"/log/f/", uploads}});
  }

  void flush() {
    BiTaskFlush task("", true, &biServerConfig);
    task.execute(&store, &stop);
  }

  std::vector<std::string> stored(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(record(i));
    return out;
  }

  BiLogStore store;
  std::unique_ptr<Rows> rows;
  std::atomic<bool> stop{false};
};

// One flush on a thread of its own, so that the test can act while it waits on the
// service. Should the flush not end, the stop flag ends it before the thread is joined.
class FlushInBackground {
 public:
  FlushInBackground(BiLogStore* store, std::atomic<bool>* stop) : stop_(stop) {
    thread_ = std::thread([this, store] {
      BiTaskFlush task("", true, &biServerConfig);
      task.execute(store, stop_);
      SetEvent(ended_);
    });
  }
  ~FlushInBackground() {
    if (!Ended(0)) *stop_ = true;
    thread_.join();
    CloseHandle(ended_);
  }
  bool Ended(DWORD ms) { return WaitForSingleObject(ended_, ms) == WAIT_OBJECT_0; }

 private:
  std::atomic<bool>* stop_;
  HANDLE ended_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread thread_;
};

Reply held(const std::string& name, int status = 200) {
  Reply r = testservice::reply(status);
  r.hold = name;
  return r;
}

// Bound of every wait for the flush or the service; far beyond what each step needs.
constexpr int kWaitMs = 30000;

TEST(FlushFront, BeforeInitPrintsAndQueuesNothing) {
  ASSERT_TRUE(testservice::available());
  testing::internal::CaptureStderr();
  BiLogger::flush();
  EXPECT_EQ("BiLogger is not initialized. Please call init() first.\n",
            testing::internal::GetCapturedStderr());
  // Nothing was posted: the first post would have started the thread.
  EXPECT_FALSE(biFlushWorker.hasThread());
  EXPECT_TRUE(testservice::received().empty());
}

TEST_F(Flush, EmptyTableSendsNothingAtAll) {
  serve(Limits());
  flush();
  EXPECT_TRUE(testservice::received().empty());
  EXPECT_EQ(0, biServerConfig.nextRefreshTime);
}

struct LineCase {
  const char* name;
  int32_t packageLine;
  size_t batches;
  size_t left;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const LineCase kLineCases[] = {
    {"line_20", 20, 25, 100},  // exactly 500 rows loaded
    {"line_30", 30, 17, 90},   // the batch that crosses 500 is still sent
    {"line_1000", 1000, 1, 0},
};

class FlushLines : public Flush, public testing::WithParamInterface<LineCase> {};

// Batches of package_line rows, oldest first, each body the records back to back; the
// flush stops after the batch that brings it to 500 rows.
TEST_P(FlushLines, BatchesUpToFiveHundredRows) {
  const LineCase& c = GetParam();
  const std::vector<std::string> all = stored(0, 600);
  ASSERT_TRUE(rows->insert("default", all));
  Limits limits;
  limits.packageLine = c.packageLine;
  serve(limits);
  flush();

  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(c.batches, posts.size());
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_FALSE(posts[i].gzip);
    EXPECT_EQ(join(all, i * c.packageLine, (i + 1) * c.packageLine), posts[i].body) << i;
  }
  auto left = rows->contents();
  ASSERT_EQ(c.left, left.size());
  EXPECT_EQ(std::vector<std::string>(all.end() - c.left, all.end()), left);
}

INSTANTIATE_TEST_SUITE_P(Flush, FlushLines, testing::ValuesIn(kLineCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A record longer than package_size travels alone; the rows around it keep to the limit.
TEST_F(Flush, OversizedRecordGoesAlone) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    const std::vector<std::string> all = {record(1, 40), record(2, 150), record(3, 40),
                                          record(4, 40)};
    ASSERT_TRUE(rows->insert("default", all));
    Limits limits;
    limits.compress = compress;
    limits.packageSize = 100;
    serve(limits);
    const size_t before = testservice::requests("/log/f/").size();
    // A new process that finds no stored configuration in force.
    biServerConfig = BiServerConfig();
    store.setExpireEpoch(0);
    flush();
    auto posts = testservice::requests("/log/f/");
    ASSERT_EQ(before + 3, posts.size());
    EXPECT_EQ(all[0], posts[before].plain);
    EXPECT_EQ(all[1], posts[before + 1].plain);
    EXPECT_EQ(all[2] + all[3], posts[before + 2].plain);
    for (size_t i = before; i < posts.size(); ++i) EXPECT_EQ(compress, posts[i].gzip);
    EXPECT_TRUE(rows->contents().empty());
  }
}

uint32_t le32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

TEST_F(Flush, CompressedBodyIsOneGzipMemberOfTheRows) {
  std::vector<std::string> all;
  for (int i = 0; i < 10; ++i) all.push_back(record(i, 100));
  const std::string batch = join(all, 0, all.size());
  ASSERT_EQ(1000u, batch.size());
  ASSERT_TRUE(rows->insert("default", all));
  Limits limits;
  limits.compress = true;
  limits.packageSize = 4096;
  serve(limits);
  flush();

  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(1u, posts.size());
  const std::string& body = posts[0].body;
  ASSERT_GT(body.size(), 18u);
  EXPECT_EQ(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10), body.substr(0, 10));
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(batch.data()), uInt(batch.size())),
            le32(body, body.size() - 8));
  EXPECT_EQ(std::string("\xe8\x03\x00\x00", 4), body.substr(body.size() - 4));
  EXPECT_TRUE(posts[0].gzip) << posts[0].gzipError;
  EXPECT_EQ(batch, posts[0].plain);
  // Nothing announces the compression.
  EXPECT_EQ("", posts[0].header("Content-Encoding"));
  EXPECT_EQ("", posts[0].header("Content-Type"));
}

// Three identical attempts in a row, then the flush gives up and keeps the batch.
TEST_F(Flush, ThreeRefusalsKeepTheBatch) {
  ASSERT_TRUE(rows->insert("default", stored(0, 12)));
  Limits limits;
  limits.packageLine = 5;
  serve(limits, {testservice::reply(503, "busy")});
  flush();
  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(3u, posts.size());
  EXPECT_EQ(join(stored(0, 5), 0, 5), posts[0].body);
  EXPECT_EQ(posts[0].body, posts[1].body);
  EXPECT_EQ(posts[0].body, posts[2].body);
  EXPECT_EQ(12u, rows->contents().size());
}

// An accepted retry deletes the batch and gives the next batch three attempts again.
TEST_F(Flush, RetryThatSucceedsDeletesAndRestoresAttempts) {
  const std::vector<std::string> all = stored(0, 12);
  ASSERT_TRUE(rows->insert("default", all));
  Limits limits;
  limits.packageLine = 5;
  serve(limits, {testservice::reply(503), testservice::reply(200), testservice::reply(500),
                 testservice::reply(201), testservice::reply(404)});
  flush();
  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(5u, posts.size());
  EXPECT_EQ(posts[0].body, posts[1].body);
  EXPECT_EQ(join(all, 5, 10), posts[2].body);
  EXPECT_EQ(posts[2].body, posts[4].body);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 5, all.end()), rows->contents());
}

// Rows stored while a flush runs are deleted only when a batch that carried them was
// accepted. They are stored while the service holds its reply to the first batch.
TEST_F(Flush, RowsStoredDuringFlushStayUnlessSent) {
  const std::vector<std::string> first = stored(0, 4);
  ASSERT_TRUE(rows->insert("default", first));
  Limits limits;
  limits.packageLine = 2;
  serve(limits, {held("first"), testservice::reply(200), testservice::reply(503)});

  FlushInBackground flush(&store, &stop);
  ASSERT_TRUE(testservice::waitForRequests("/log/f/", 1, kWaitMs));
  const std::vector<std::string> later = stored(100, 104);
  ASSERT_TRUE(rows->insert("default", later));
  testservice::release("first");
  ASSERT_TRUE(flush.Ended(kWaitMs));

  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(5u, posts.size());  // two accepted batches, then three refusals
  EXPECT_EQ(join(first, 0, 2), posts[0].body);
  EXPECT_EQ(join(first, 2, 4), posts[1].body);
  EXPECT_EQ(join(later, 0, 2), posts[2].body);
  EXPECT_EQ(later, rows->contents());
}

// Loads that give nothing while the store still names an environment (here a row whose
// empty content no batch takes, stored after the cleaning, while the service holds its
// reply to the first batch) use up the attempts: the flush ends instead of asking again
// and again.
TEST_F(Flush, EmptyLoadsWhileRowsAreNamedEndTheFlush) {
  ASSERT_TRUE(rows->insert("default", stored(0, 2)));
  Limits limits;
  limits.packageLine = 1;
  serve(limits, {held("first"), testservice::reply(200)});

  FlushInBackground flush(&store, &stop);
  ASSERT_TRUE(testservice::waitForRequests("/log/f/", 1, kWaitMs));
  ASSERT_TRUE(rows->insert("ghost", {""}));
  testservice::release("first");
  ASSERT_TRUE(flush.Ended(kWaitMs)) << "the flush did not end";

  EXPECT_EQ(2u, testservice::requests("/log/f/").size());
  EXPECT_EQ(std::vector<std::string>{""}, rows->contents());
}

// Each empty load while the store names an environment takes one attempt from the same
// three that the uploads use: after the first environment's rows are used up (one empty
// load), the next environment's refused batch is tried only twice.
TEST_F(Flush, EmptyLoadTakesOneAttemptFromTheNextBatch) {
  const std::vector<std::string> alpha = stored(0, 2), beta = stored(10, 12);
  ASSERT_TRUE(rows->insert("alpha", alpha));
  ASSERT_TRUE(rows->insert("beta", beta));
  Limits limits;
  limits.packageLine = 5;
  serve(limits, {testservice::reply(200), testservice::reply(503)});
  flush();
  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(3u, posts.size());
  EXPECT_EQ(join(alpha, 0, 2), posts[0].body);
  EXPECT_EQ(join(beta, 0, 2), posts[1].body);
  EXPECT_EQ(join(beta, 0, 2), posts[2].body);
  EXPECT_EQ(beta, rows->contents());
}

// The environment the store names first is sent until used up, then the next, all under
// the configuration fetched for the first.
TEST_F(Flush, TwoEnvironmentsOneAfterTheOther) {
  const std::vector<std::string> alpha = stored(0, 3), beta = stored(10, 12);
  ASSERT_TRUE(rows->insert("alpha", alpha));
  ASSERT_TRUE(rows->insert("beta", beta));
  Limits limits;
  limits.packageLine = 2;
  serve(limits);
  flush();

  auto inits = testservice::requests("/init/");
  ASSERT_EQ(1u, inits.size());
  EXPECT_EQ("alpha", inits[0].body);
  EXPECT_EQ("/init/5/", inits[0].path);
  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(3u, posts.size());
  EXPECT_EQ(join(alpha, 0, 2), posts[0].body);
  EXPECT_EQ(join(alpha, 2, 3), posts[1].body);
  EXPECT_EQ(join(beta, 0, 2), posts[2].body);
  EXPECT_TRUE(rows->contents().empty());
}

// "url" names the host of "default": only its host part counts, the upload path stays.
TEST_F(Flush, UrlNamesTheUploadHost) {
  ASSERT_TRUE(rows->insert("default", stored(0, 3)));
  Limits limits;
  limits.url = std::string("{\"default\":\"https://") + LUMERIN_TEST_STAGING_HOST + "/ignored/path\"}";
  serve(limits);
  flush();
  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(1u, posts.size());
  EXPECT_EQ("/log/f/", posts[0].path);
  EXPECT_EQ(LUMERIN_TEST_STAGING_HOST, posts[0].host);
  EXPECT_EQ(LUMERIN_TEST_PRODUCTION_HOST, testservice::requests("/init/")[0].host);
  EXPECT_TRUE(rows->contents().empty());
}

// An upload host whose certificate the prefix does not trust receives nothing; the rows
// stay.
TEST_F(Flush, UntrustedUploadHostGetsNoRows) {
  ASSERT_TRUE(rows->insert("default", stored(0, 3)));
  Limits limits;
  limits.url = std::string("{\"default\":\"https://") + LUMERIN_TEST_UNTRUSTED_HOST + "/\"}";
  serve(limits);
  testing::internal::CaptureStdout();
  flush();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(testservice::requests("/log/f/").empty());
  // Three attempts, each a connection that saw the untrusted certificate and went no further.
  size_t untrusted = 0;
  for (const Request& r : testservice::received()) {
    untrusted += r.serverName == "untrusted" && (r.connectionOnly || r.handshakeFailed);
  }
  EXPECT_EQ(3u, untrusted);
  EXPECT_EQ(3u, rows->contents().size());
}

struct LimitCase {
  const char* name;
  bool compress;
  int32_t packageSize;
  int32_t packageLine;
  size_t posts;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const LimitCase kLimitCases[] = {
    {"line_zero", false, 4096, 0, 0},
    {"line_negative", true, 4096, -7, 0},
    {"size_past_32_bits", true, INT32_MAX, 20, 0},
    {"size_past_32_bits_plain", false, 2100000000, 20, 0},
    {"size_zero_one_record_each", true, 0, 20, 3},
    {"size_negative_one_record_each", false, -1, 20, 3},
};

class FlushLimits : public Flush, public testing::WithParamInterface<LimitCase> {};

// Limits that give no usable batch end the flush with the rows kept, and the process goes
// on; a byte limit of 0 or less makes every batch one record.
TEST_P(FlushLimits, Table) {
  const LimitCase& c = GetParam();
  const std::vector<std::string> all = stored(0, 3);
  ASSERT_TRUE(rows->insert("default", all));
  Limits limits;
  limits.compress = c.compress;
  limits.packageSize = c.packageSize;
  limits.packageLine = c.packageLine;
  serve(limits);
  flush();
  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(c.posts, posts.size());
  for (size_t i = 0; i < posts.size(); ++i) EXPECT_EQ(all[i], posts[i].plain);
  EXPECT_EQ(3u - c.posts, rows->contents().size());
}

INSTANTIATE_TEST_SUITE_P(Flush, FlushLimits, testing::ValuesIn(kLimitCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Rows that the flush's cleaning removes: a second copy of a record and rows without an
// environment; they stay when the flush ends before its cleaning.
std::vector<std::string> storeRowsToClean(Rows& rows) {
  const std::vector<std::string> all = {record(1), record(2), record(1), record(3)};
  EXPECT_TRUE(rows.insert("default", all));
  EXPECT_TRUE(rows.exec("insert into bi_logs(timestamp, environment, content) "
                        "values(5, '', 'no environment\n'), (6, NULL, 'null environment\n');"));
  return rows.contents();
}

// The flush removes duplicates and rows without an environment before it loads: each
// record goes up once, in the order first stored.
TEST_F(Flush, CleansBeforeItSends) {
  storeRowsToClean(*rows);
  serve(Limits());
  flush();
  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(1u, posts.size());
  EXPECT_EQ(record(1) + record(2) + record(3), posts[0].body);
  EXPECT_TRUE(rows->contents().empty());
}

struct NoConfigCase {
  const char* name;
  std::vector<Reply> init;
  bool refuseConnections;
};

void PrintTo(const NoConfigCase& c, std::ostream* os) { *os << c.name; }

const NoConfigCase kNoConfigCases[] = {
    {"empty_reply", {testservice::reply(200, "")}, false},
    {"rejected_reply", {testservice::reply(200, "{\"compress\":false}")}, false},
    {"error_page", {testservice::reply(503, "<html>busy</html>")}, false},
    {"unreachable", {testservice::reply(200, configText(Limits()))}, true},
};

class FlushWithoutConfig : public Flush, public testing::WithParamInterface<NoConfigCase> {};

// Without a current configuration the flush neither cleans nor sends: the rows stay as
// they were, duplicates included.
TEST_P(FlushWithoutConfig, CleansAndSendsNothing) {
  const NoConfigCase& c = GetParam();
  const std::vector<std::string> before = storeRowsToClean(*rows);
  testservice::configure({Rule{"/init/", c.init}, Rule{"/log/f/", {testservice::reply(200)}}},
                         c.refuseConnections);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  flush();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.refuseConnections ? 0u : 1u, testservice::requests("/init/").size());
  EXPECT_TRUE(testservice::requests("/log/f/").empty());
  EXPECT_EQ(before, rows->contents());
  EXPECT_EQ(0, biServerConfig.nextRefreshTime);
}

INSTANTIATE_TEST_SUITE_P(Flush, FlushWithoutConfig, testing::ValuesIn(kNoConfigCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A stop flag set before the flush: no request, no cleaning.
TEST_F(Flush, StoppedBeforeItStartsDoesNothing) {
  const std::vector<std::string> before = storeRowsToClean(*rows);
  serve(Limits());
  stop = true;
  flush();
  EXPECT_TRUE(testservice::received().empty());
  EXPECT_EQ(before, rows->contents());
}

struct StopCase {
  const char* name;
  int status;       // the reply to the batch during which the flag is set
  size_t deleted;   // rows of that batch deleted
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kStopCases[] = {
    {"accepted_batch_is_deleted", 200, 2},
    {"refused_batch_is_not_tried_again", 503, 0},
};

class FlushStopped : public Flush, public testing::WithParamInterface<StopCase> {};

// The stop flag set while a batch is on its way: that batch's answer is still taken, then
// the flush ends: no further attempt and no further batch.
TEST_P(FlushStopped, BetweenSteps) {
  const StopCase& c = GetParam();
  const std::vector<std::string> all = stored(0, 6);
  ASSERT_TRUE(rows->insert("default", all));
  Limits limits;
  limits.packageLine = 2;
  serve(limits, {held("first", c.status), testservice::reply(200)});
  FlushInBackground flush(&store, &stop);
  ASSERT_TRUE(testservice::waitForRequests("/log/f/", 1, kWaitMs));
  stop = true;
  testservice::release("first");
  ASSERT_TRUE(flush.Ended(kWaitMs));
  EXPECT_EQ(1u, testservice::requests("/log/f/").size());
  EXPECT_EQ(std::vector<std::string>(all.begin() + c.deleted, all.end()), rows->contents());
}

INSTANTIATE_TEST_SUITE_P(Flush, FlushStopped, testing::ValuesIn(kStopCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A delete that fails after an accepted upload (here a trigger of the test's own refuses
// it) keeps the rows: the next load reads them again, the service receives them twice, and
// the 500-row limit still ends the flush. Once deletes work again, the next flush sends
// them and they are gone.
TEST_F(Flush, RowsWhoseDeleteFailedGoUpAgain) {
  const std::vector<std::string> all = stored(0, 250);
  ASSERT_TRUE(rows->insert("default", all));
  ASSERT_TRUE(rows->exec("create trigger KeepRows before delete on bi_logs begin "
                         "select raise(abort, 'kept by the test'); end;"));
  Limits limits;
  limits.packageLine = 250;
  serve(limits);
  testing::internal::CaptureStderr();
  flush();
  const std::string err = testing::internal::GetCapturedStderr();
  // SQLITE_CONSTRAINT, at once: no busy retry.
  const std::string refused = "_runQueryWithoutResult failed, result = 19, retry = 0\n";
  EXPECT_EQ(refused + refused, err);
  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(2u, posts.size());
  EXPECT_EQ(join(all, 0, 250), posts[0].body);
  EXPECT_EQ(posts[0].body, posts[1].body);
  EXPECT_EQ(all, rows->contents());

  ASSERT_TRUE(rows->exec("drop trigger KeepRows;"));
  flush();
  posts = testservice::requests("/log/f/");
  ASSERT_EQ(3u, posts.size());
  EXPECT_EQ(posts[0].body, posts[2].body);
  EXPECT_TRUE(rows->contents().empty());
}

// The whole road: events committed through the logger, stored by the send worker, and
// uploaded by the flush worker after BiLogger::flush.
TEST(FlushFront, CommittedEventsReachTheService) {
  ASSERT_TRUE(testservice::available());
  Limits limits;
  limits.compress = true;
  testservice::configure({Rule{"/init/", {testservice::reply(200, configText(limits))}}});
  const std::string dir = testservice::privatePath("storage");
  ASSERT_TRUE(CreateDirectoryW(Utf8ToWide(dir).c_str(), nullptr));
  ASSERT_TRUE(BiLogger::init(1, "com.test.flush", dir));

  // The file and its schema exist before the send worker's first insert: two connections
  // creating a new database at the same moment is the store's own concern, not this test's.
  BiLogStore reader;
  ASSERT_TRUE(reader.open());
  for (int i = 0; i < 3; ++i) {
    BiEvent* e = BiLogger::createEvent("lumerin_sdk");
    ASSERT_NE(nullptr, e);
    e->setString("ev", "close")->setInt("n", i)->commit();
    deleteEvent(e);
  }
  ASSERT_TRUE(logger_test::Drain(biSendWorker, kWaitMs));
  ASSERT_EQ(3, reader._getFirstInteger("select count(*) from bi_logs;"));
  BiLogger::flush();
  ASSERT_TRUE(logger_test::Drain(biFlushWorker, kWaitMs)) << "the flush did not end";
  EXPECT_EQ(0, reader._getFirstInteger("select count(*) from bi_logs;"));
  auto posts = testservice::requests("/log/f/");
  ASSERT_EQ(1u, posts.size());
  EXPECT_TRUE(posts[0].gzip);
  // Three JSON lines, each carrying its event.
  size_t lines = 0;
  for (char ch : posts[0].plain) lines += ch == '\n';
  EXPECT_EQ(3u, lines);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(std::string::npos, posts[0].plain.find("\"n\":" + std::to_string(i))) << i;
  }
  EXPECT_NE(std::string::npos, posts[0].plain.find("\"app_id\":\"com.test.flush\""));
}

}  // namespace

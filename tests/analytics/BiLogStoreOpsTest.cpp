// Statements on stored events: batches within their limits, cleaning, deletion, the
// overflow trigger, the runners, and the busy retry against a second connection.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "analytics/BiClock.h"
#include "analytics/BiLogStore.h"
#include "tests/analytics/BiLogStoreTestSupport.h"

using storetest::RawDb;
using storetest::TempDir;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Fixture that gives each test its own directory and database file, with two connections on that
// file: `store`, the one under test, and `raw`, which arranges rows and reads them back without
// the store. Member order matters: `path` is built from `dir`, and `raw` from `path`. Destruction
// runs in reverse, so both connections are gone before `dir` removes the folder, which Windows
// would refuse for files still open. The tests count on ids starting at 1 in each new database.
class StoreOps : public testing::Test {
 protected:
  void SetUp() override {
    // The path is a static member, so it has to be set before open(), and it also serves any
    // further BiLogStore a test creates.
    BiLogStore::databasePath = path;
    ASSERT_TRUE(store.open());
  }
  // Inserts a row with the given columns, content text of `bytes` bytes ending in "\n".
  static std::string content(size_t bytes, char fill = 'x') {
    // `bytes` counts the newline, so content(5, 'a') is "aaaa\n". It must be at least 1: with 0
    // the subtraction wraps to a huge size and the string constructor throws.
    return std::string(bytes - 1, fill) + "\n";
  }
  // Writes through `raw` rather than saveLog, so that a test can choose the timestamp itself.
  void insert(long long timestamp, const char* environment, const std::string& text) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw.get(), "insert into bi_logs(timestamp, environment, content) values(?, ?, ?);",
                       -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, timestamp);
    sqlite3_bind_text(s, 2, environment, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(SQLITE_DONE, sqlite3_step(s));
    sqlite3_finalize(s);
  }
  // Each id is followed by a bar, so rows 1 and 8 read "1|8|" and an empty table reads "".
  std::string ids() { return raw.column("select _ID from bi_logs order by _ID;"); }

  TempDir dir;
  const std::string path = dir.file(storetest::uniqueName("app.") + ".bilogclient");
  BiLogStore store;
  RawDb raw{path};
};

// One table row for loadBatch. `length` is the sum of the sizes of the rows named in `ids`,
// without the terminator that follows the data.
struct BatchCase {
  const char* name;
  std::vector<size_t> sizes;  // row i (id i+1) has timestamp 100 + i
  int32_t maxRows;
  int32_t maxBytes;
  bool newestFirst;
  std::vector<int32_t> ids;  // expected, in order
  int32_t length;
};
// The byte limit is exclusive: 50 + 49 = 99 fits under 100, while 50 + 50 = 100 does not. The
// first row is exempt, so 150 bytes go out alone, and a limit of 0 or less still gives one row.
// With 60, 60, 10 the second row would make 120 and ends the batch; the third is not pulled
// forward although 60 + 10 would fit. A row limit of 0 or less gives nothing at all.
const BatchCase kBatchCases[] = {
    {"three_40_under_100", {40, 40, 40}, 20, 100, false, {1, 2}, 80},
    {"50_and_49_fit", {50, 49}, 20, 100, false, {1, 2}, 99},
    {"50_and_50_do_not", {50, 50}, 20, 100, false, {1}, 50},
    {"first_150_goes_alone", {150, 10}, 20, 100, false, {1}, 150},
    {"first_99_fits", {99, 1}, 20, 100, false, {1}, 99},
    {"first_100_goes_alone", {100, 1}, 20, 100, false, {1}, 100},
    {"row_that_does_not_fit_ends_batch", {60, 60, 10}, 20, 100, false, {1}, 60},
    {"max_bytes_zero_one_row", {10, 10}, 20, 0, false, {1}, 10},
    {"max_bytes_negative_one_row", {10, 10}, 20, -5, false, {1}, 10},
    {"max_rows_oldest_first", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 3, 1000, false, {1, 2, 3}, 15},
    {"max_rows_newest_first", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 3, 1000, true, {10, 9, 8}, 15},
    {"max_rows_one", {5, 5}, 1, 1000, false, {1}, 5},
    {"max_rows_zero_gives_nothing", {5, 5}, 0, 1000, false, {}, 0},
    {"max_rows_negative_gives_nothing", {5, 5}, -1, 1000, false, {}, 0},
    {"no_rows", {}, 20, 1000, false, {}, 0},
};
// googletest finds this by argument-dependent lookup and shows the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class StoreBatch : public StoreOps, public testing::WithParamInterface<BatchCase> {};

TEST_P(StoreBatch, Limits) {
  const auto& c = GetParam();
  std::string all;
  std::vector<std::string> texts;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    // Each row gets its own fill letter, so rows joined in the wrong order show up in the text
    // comparison even when their sizes are equal.
    texts.push_back(content(c.sizes[i], char('a' + i)));
    insert(100 + long(i), "default", texts.back());
  }
  char* data = nullptr;
  int32_t* idArray = nullptr;
  // Starts at -1 so that a call which leaves it untouched fails the check in the cases that expect
  // 0.
  int32_t length = -1;
  CaptureStderr();
  const int32_t n =
      store.loadBatch("default", &data, &length, c.maxRows, c.maxBytes, c.newestFirst, &idArray);
  EXPECT_EQ("", GetCapturedStderr());
  // Has to stop the test on a mismatch, because the loop below indexes both `c.ids` and `idArray`
  // up to n.
  ASSERT_EQ(int32_t(c.ids.size()), n);
  EXPECT_EQ(c.length, length);
  if (n == 0) {
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(nullptr, idArray);
    return;
  }
  std::string expected;
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_EQ(c.ids[i], idArray[i]) << "entry " << i;
    // Ids start at 1 and `texts` at 0. For the newest-first case the ids 10, 9, 8 pick texts[9],
    // texts[8], texts[7], so the data must follow the order of the ids.
    expected += texts[size_t(c.ids[i] - 1)];
  }
  EXPECT_EQ(expected, std::string(data, size_t(length)));
  // The buffer holds one byte more than `length` reports: for two rows of 40 the length is 80 and
  // the terminator sits at data[80].
  EXPECT_EQ('\0', data[length]);
  // The caller owns both arrays and frees them with delete[]; the early return above has nothing
  // to free.
  delete[] data;
  delete[] idArray;
}

// The case name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Store, StoreBatch, testing::ValuesIn(kBatchCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(StoreOps, BatchesReadOnlyTheEnvironmentsRowsWithContent) {
  insert(1, "stage", content(10));
  raw.exec("insert into bi_logs(timestamp, environment, content) values(2, 'default', NULL);");
  raw.exec("insert into bi_logs(timestamp, environment, content) values(3, 'default', '');");
  char* data = nullptr;
  int32_t* idArray = nullptr;
  int32_t length = -1;
  EXPECT_EQ(0, store.loadBatch("default", &data, &length, 20, 1000, false, &idArray));
  EXPECT_EQ(0, length);
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(nullptr, idArray);
  // The environment is a bound value, never statement text.
  EXPECT_EQ(0, store.loadBatch("x' or '1'='1", &data, &length, 20, 1000, false, &idArray));
  // Finding the stage row proves that the zeros above come from the filter and not from an empty
  // table. It is also the one call here that allocates, hence the single pair of deletes.
  EXPECT_EQ(1, store.loadBatch("stage", &data, &length, 20, 1000, false, &idArray));
  delete[] data;
  delete[] idArray;
}

TEST_F(StoreOps, RowLeftOutComesFirstInTheNextBatch) {
  for (int i = 0; i < 3; ++i) insert(100 + i, "default", content(40, char('a' + i)));
  // The first pass takes 40 + 40 = 80 bytes, as a third row would make 120. The second pass finds
  // only row 3.
  for (const std::vector<int32_t>& expected : {std::vector<int32_t>{1, 2}, {3}}) {
    char* data = nullptr;
    int32_t* idArray = nullptr;
    int32_t length = 0;
    const int32_t n = store.loadBatch("default", &data, &length, 20, 100, false, &idArray);
    ASSERT_EQ(int32_t(expected.size()), n);
    EXPECT_EQ(expected, std::vector<int32_t>(idArray, idArray + n));
    // Loading does not remove rows; without this delete the second pass would get rows 1 and 2
    // again. The ids must be used before their array is freed.
    store.deleteByIds(idArray, n);
    delete[] data;
    delete[] idArray;
  }
  EXPECT_EQ("", ids());
}

TEST_F(StoreOps, SaveLogStoresTextsUnchangedWithTheClock) {
  // Quotes that would end an SQL literal, a statement, a two-byte UTF-8 character and backslashes:
  // text pasted into a statement, or escaped on the way, would not come back byte for byte.
  const std::string nasty = "{\"q\":\"'); DROP TABLE bi_logs; --\",\"u\":\"\xc3\xa9\\\\\"}\n";
  const long long before = time(nullptr);
  CaptureStderr();
  ASSERT_TRUE(store.saveLog("env'\"", nasty));
  EXPECT_EQ("", GetCapturedStderr());
  EXPECT_EQ(nasty + "|", raw.column("select content from bi_logs;"));
  EXPECT_EQ("env'\"|", raw.column("select environment from bi_logs;"));
  const long long stamp = raw.integer("select timestamp from bi_logs;");
  EXPECT_LE(before, stamp);
  // The clock counts whole seconds, so the stamp may equal `before`; five seconds are allowed for
  // a slow machine.
  EXPECT_GE(before + 5, stamp);
}

int64_t clockMs = 0;
int64_t FakeClock() { return clockMs; }

// The insert time is the clock's 64-bit count of seconds: a row stored after the 2038 wrap
// of 32-bit counts is still newer than one stored before it.
TEST_F(StoreOps, SaveLogTimeKeepsCountingAfter2038) {
  // The clock is shared by the whole program. The results are kept in bools and asserted only
  // after the real clock is back, since a failing ASSERT would return early and leave the fake one
  // to later tests.
  biClockMillis = FakeClock;
  // Milliseconds are cut to seconds, not rounded: 2147483000999 is stored as 2147483000, which is
  // 647 short of the largest signed 32-bit value.
  clockMs = 2147483000999;  // 2038-01-19, minutes before the wrap
  const bool before = store.saveLog("default", "before\n");
  // Gives 2208988800 seconds; wrapped to signed 32 bits that would be -2085978496 and would sort
  // before the first row.
  clockMs = 2208988800000;  // 2040-01-01
  const bool after = store.saveLog("default", "after\n");
  biClockMillis = systemClockMillis;
  ASSERT_TRUE(before && after);
  EXPECT_EQ("2147483000|2208988800|", raw.column("select timestamp from bi_logs order by _ID;"));
  char* data = nullptr;
  int32_t* idArray = nullptr;
  int32_t length = 0;
  // With a limit of one row, the batch shows which of the two the store takes as the oldest.
  ASSERT_EQ(1, store.loadBatch("default", &data, &length, 1, 1000, false, &idArray));
  EXPECT_EQ("before\n", std::string(data, size_t(length))) << "oldest first";
  delete[] data;
  delete[] idArray;
}

TEST_F(StoreOps, RemoveDuplicatesKeepsTheSmallestIdOfEachContent) {
  insert(1, "default", "a\n");
  insert(2, "default", "b\n");
  insert(3, "default", "a\n");
  insert(4, "default", "a\n");
  raw.exec("insert into bi_logs(timestamp, environment, content) values(5, 'default', NULL);");
  raw.exec("insert into bi_logs(timestamp, environment, content) values(6, 'default', NULL);");
  // Rows 3 and 4 repeat the content of row 1. The NULL contents count as equal to each other, so
  // row 5 stays and row 6 goes.
  store.removeDuplicates();
  EXPECT_EQ("1|2|5|", ids());
}

TEST_F(StoreOps, RemoveInvalidRowsDropsEveryRowWithAnEmptyColumn) {
  raw.exec(
      "insert into bi_logs(timestamp, environment, content) values"
      "(1, 'default', 'ok\n'),"  // 1 kept
      "(2, '', 'a\n'), (3, NULL, 'b\n'),"
      "(NULL, 'default', 'c\n'), ('', 'default', 'd\n'),"
      "(6, 'default', NULL), (7, 'default', ''),"
      "(8, 'stage', 'ok2\n');");  // 8 kept
  // Ids follow the order of the value list: 2 and 3 lack an environment, 4 and 5 a timestamp, 6
  // and 7 a content, each once as NULL and once as an empty string.
  store.removeInvalidRows();
  EXPECT_EQ("1|8|", ids());
}

TEST_F(StoreOps, GetEnvironmentNamesTheFirstRowWithOne) {
  CaptureStderr();
  EXPECT_EQ("", store.getEnvironment());
  EXPECT_EQ("", GetCapturedStderr());
  raw.exec("insert into bi_logs(timestamp, environment, content) values(1, '', 'a\n');");
  raw.exec("insert into bi_logs(timestamp, environment, content) values(2, NULL, 'b\n');");
  EXPECT_EQ("", store.getEnvironment());
  insert(3, "stage", "c\n");
  insert(4, "default", "d\n");
  // Row 3 wins over row 4 by coming first; the blank environments of rows 1 and 2 are passed over.
  EXPECT_EQ("stage", store.getEnvironment());
}

TEST_F(StoreOps, DeleteByIdsDeletesExactlyTheListedRows) {
  // Ids run from 1 to 8 but timestamps from 0 to 7, so a delete that matched on the timestamp
  // would take the wrong row.
  for (int i = 0; i < 8; ++i) insert(i, "default", content(5, char('a' + i)));
  const int32_t seven[] = {7};
  store.deleteByIds(seven, 1);
  EXPECT_EQ("1|2|3|4|5|6|8|", ids());
  // 99 and -1 were never stored and 7 is already gone; such ids are passed over without a message
  // and do not keep 2 and 4 from being deleted.
  const int32_t some[] = {2, 4, 99, 7, -1};
  CaptureStderr();
  store.deleteByIds(some, 5);
  EXPECT_EQ("", GetCapturedStderr());
  EXPECT_EQ("1|3|5|6|8|", ids());
  store.deleteByIds(some, 0);
  // A null list is ignored even with a positive count, just as a count of 0 is with a valid list.
  store.deleteByIds(nullptr, 3);
  EXPECT_EQ("1|3|5|6|8|", ids());
}

TEST_F(StoreOps, RunnersGiveEmptyResultsSilently) {
  CaptureStderr();
  EXPECT_EQ(0, store._getFirstInteger("select _ID from bi_logs;"));
  EXPECT_EQ(0, store._getFirstInteger("this is not sql"));
  EXPECT_EQ("", store._getFirstString("select NULL;"));
  EXPECT_EQ("", store._getFirstString("select from nowhere"));
  store._runQueryWithoutResult("nor is this");
  EXPECT_EQ("", GetCapturedStderr());
  // Only the first statement of the text supplies the result, so 8 never appears.
  EXPECT_EQ(7, store._getFirstInteger("select 7; select 8;"));
  // Opening the store is enough for server_config to hold "{}"; no test step writes it.
  EXPECT_EQ("{}", store._getFirstString("select config from server_config;"));
}

struct OverflowCase {
  const char* name;
  int oldestShared;      // rows sharing the smallest timestamp among the 10000
  long long inserted;    // timestamp of the 10001st row; 0: saveLog with the clock
  long long countAfter;
  bool insertedKept;
  bool oldestSecondGone;
};
// The trigger drops every row of the smallest timestamp, not just one. Three sharing it leave
// 10001 - 3 = 9998, one leaves 10000. A new row stamped 5 is itself older than the 1000 of the
// others, so it is the one removed and the old row stays.
const OverflowCase kOverflowCases[] = {
    {"oldest_second_removed_whole", 3, 0, 9998, true, true},
    {"single_oldest_removed", 1, 0, 10000, true, true},
    {"row_older_than_all_removes_itself", 1, 5, 10000, false, false},
};
void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

class StoreOverflow : public StoreOps, public testing::WithParamInterface<OverflowCase> {};

TEST_P(StoreOverflow, TriggerKeepsAtMostTenThousandRows) {
  const auto& c = GetParam();
  ASSERT_EQ(SQLITE_OK,
            raw.exec("begin; with recursive n(i) as (select 0 union all select i + 1 from n "
                     "where i < 9999) insert into bi_logs(timestamp, environment, content) "
                     "select 1000 + i, 'default', 'row' || i from n; commit;"));
  // The fill gives timestamps 1000 to 10999, one row each. This moves the first `oldestShared`
  // rows to 1000; for a count of 1 it changes nothing.
  raw.exec("update bi_logs set timestamp = 1000 where _ID <= " + std::to_string(c.oldestShared) + ";");
  // Exactly 10000 rows must survive the fill, so that the single insert below is what crosses the
  // limit.
  ASSERT_EQ(10000, raw.integer("select count(*) from bi_logs;"));
  if (c.inserted == 0) {
    ASSERT_TRUE(store.saveLog("default", "new\n"));
  } else {
    insert(c.inserted, "default", "new\n");
  }
  EXPECT_EQ(c.countAfter, raw.integer("select count(*) from bi_logs;"));
  EXPECT_EQ(c.insertedKept ? 1 : 0, raw.integer("select count(*) from bi_logs where content = 'new\n';"));
  EXPECT_EQ(c.oldestSecondGone ? 0 : c.oldestShared,
            raw.integer("select count(*) from bi_logs where timestamp = 1000;"));
}

INSTANTIATE_TEST_SUITE_P(Store, StoreOverflow, testing::ValuesIn(kOverflowCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A second connection takes the write lock and keeps it until release() or the end.
class LockHolder {
 public:
  // "begin immediate" bars other writers, "begin exclusive" readers too. The inserted row is never
  // committed, so the tests don't see 'held' in their results. Check ok() before relying on the
  // lock.
  LockHolder(const std::string& path, const char* begin) : db_(path) {
    ok_ = db_.exec(begin) == SQLITE_OK &&
          db_.exec("insert into bi_logs(timestamp, environment, content) values(1, 'default', "
                   "'held\n');") == SQLITE_OK;
  }
  ~LockHolder() {
    // The thread uses this object, so it has to finish before the members go; destroying a
    // joinable std::thread would also end the program.
    if (releaser_.joinable()) releaser_.join();
    release();
  }
  bool ok() const { return ok_; }
  void release() {
    // The exchange lets just the first caller roll back, as the timer thread, a test and the
    // destructor may each call this.
    if (held_.exchange(false)) db_.exec("rollback;");
  }
  // Lets the lock go from another thread after holdMs; releasedAt() then tells when.
  void releaseAfter(DWORD holdMs) {
    // Call at most once per holder: assigning over a thread that is still joinable ends the
    // program.
    releaser_ = std::thread([this, holdMs] {
      Sleep(holdMs);
      release();
      releasedAt_ = std::chrono::steady_clock::now();
    });
  }
  std::chrono::steady_clock::time_point releasedAt() {
    // Joining first makes the time written by the other thread visible here without a lock.
    if (releaser_.joinable()) releaser_.join();
    return releasedAt_;
  }

 private:
  RawDb db_;
  bool ok_ = false;
  std::atomic<bool> held_{true};
  std::thread releaser_;
  std::chrono::steady_clock::time_point releasedAt_;
};

// A lock that lasts about a second, within the retries: the insert waits for it to go,
// then succeeds without a message.
TEST_F(StoreOps, InsertWaitsOutAShortWriteLockSilently) {
  LockHolder holder(path, "begin immediate;");
  ASSERT_TRUE(holder.ok());
  holder.releaseAfter(1000);
  CaptureStderr();
  EXPECT_TRUE(store.saveLog("default", "mine\n"));
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_EQ("", GetCapturedStderr());
  EXPECT_LE(holder.releasedAt(), returned) << "the insert cannot have passed the lock";
  // Only the store's row is there, because the holder's own insert was rolled back.
  EXPECT_EQ("mine\n|", raw.column("select content from bi_logs;"));
}

// The first statement of a new connection to an existing file, while another connection
// holds the exclusive lock for about a second: the open cannot read the schema at once,
// and the insert still waits the lock out like any other statement.
TEST_F(StoreOps, FirstInsertOfANewConnectionWaitsOutAnExclusiveLock) {
  LockHolder holder(path, "begin exclusive;");
  ASSERT_TRUE(holder.ok());
  holder.releaseAfter(1000);
  // Never opened explicitly: saveLog is its first call and has to bring the connection up while
  // the file is locked.
  BiLogStore fresh;
  CaptureStderr();
  EXPECT_TRUE(fresh.saveLog("default", "mine\n"));
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_EQ("", GetCapturedStderr());
  EXPECT_LE(holder.releasedAt(), returned);
  EXPECT_EQ("mine\n|", raw.column("select content from bi_logs;"));
}

// A lock that outlasts the retries (the test lets it go only afterwards): 30 retries, each
// after a pause of 100 ms, then the message and false; the record is not stored.
TEST_F(StoreOps, InsertGivesUpAfterThirtyRetries) {
  LockHolder holder(path, "begin immediate;");
  ASSERT_TRUE(holder.ok());
  const auto start = std::chrono::steady_clock::now();
  CaptureStderr();
  EXPECT_FALSE(store.saveLog("default", "lost\n"));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Result 5 is SQLITE_BUSY.
  EXPECT_EQ("save log fail, result = 5, retry = 30\n", GetCapturedStderr());
  holder.release();
  // Thirty pauses add up to 3.0 seconds; the bound of 2.9 leaves room for timer inaccuracy.
  EXPECT_LE(2.9, took) << "thirty pauses of 100 ms";
  EXPECT_EQ("", raw.column("select content from bi_logs;"));
}

// The first step of a batch read is retried while the database is busy: a lock that goes
// within the retries still gives the batch; one that outlasts them gives nothing, silently.
TEST_F(StoreOps, BatchReadWaitsOutABusyDatabaseSilently) {
  for (bool shortLock : {true, false}) {
    SCOPED_TRACE(shortLock ? "short lock" : "lasting lock");
    // Clears what the first pass left. This can write because that pass's holder was destroyed,
    // and its lock dropped, at the end of the loop body.
    raw.exec("delete from bi_logs;");
    insert(100, "default", "a\n");
    insert(101, "default", "b\n");
    LockHolder holder(path, "begin exclusive;");  // readers are kept out as well
    ASSERT_TRUE(holder.ok());
    // In the other pass nothing releases the lock until the holder is destroyed, after loadBatch
    // has given up.
    if (shortLock) holder.releaseAfter(1000);
    char* data = nullptr;
    int32_t* idArray = nullptr;
    int32_t length = -1;
    CaptureStderr();
    const int32_t n = store.loadBatch("default", &data, &length, 20, 1000, false, &idArray);
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_EQ("", GetCapturedStderr());
    if (shortLock) {
      EXPECT_LE(holder.releasedAt(), returned);
      ASSERT_EQ(2, n);
      EXPECT_EQ("a\nb\n", std::string(data, size_t(length)));
    } else {
      EXPECT_EQ(0, n);
      EXPECT_EQ(0, length);
      EXPECT_EQ(nullptr, data);
      EXPECT_EQ(nullptr, idArray);
    }
    // Both are null in the lasting-lock pass, where delete[] does nothing.
    delete[] data;
    delete[] idArray;
  }
}

TEST_F(StoreOps, RunnersReportABusyDatabase) {
  // An exclusive lock keeps readers out as well; it stays until all three have given up.
  LockHolder holder(path, "begin exclusive;");
  ASSERT_TRUE(holder.ok());
  CaptureStderr();
  // The three calls give up in turn, so their messages come in call order. They also show which
  // runner each goes through: removeDuplicates uses _runQueryWithoutResult and getEnvironment uses
  // _getFirstString.
  store.removeDuplicates();
  EXPECT_EQ("", store.getEnvironment());
  // The 0 could equally mean an empty table; only the message tells a busy database apart.
  EXPECT_EQ(0, store._getFirstInteger("select count(*) from bi_logs;"));
  EXPECT_EQ("_runQueryWithoutResult failed, result = 5, retry = 30\n"
            "_getFirstString failed, result = 5, retry = 30\n"
            "_getFirstInteger failed, result = 5, retry = 30\n",
            GetCapturedStderr());
}

}  // namespace

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "analytics/BiClock.h"
#include "analytics/BiLogStore.h"
#include "analytics/BiServerConfig.h"
#include "analytics/BiServerConfigRefresh.h"
#include "common/Utf8.h"
#include "tests/service/TestService.h"

namespace {

using testservice::Rule;

const char kAppId[] = "com.test.refresh";
const char kRemove[] = "<remove>";

// The clock stands still unless a test moves it: every time below is exact.
int64_t clockMs = 0;
int64_t FakeClock() { return clockMs; }
int32_t now() { return int32_t(clockMs / 1000); }
void advance(int32_t seconds) { clockMs += int64_t(seconds) * 1000; }

// A valid reply, with one member's JSON text replaced (or removed with kRemove).
std::string replyWith(const std::string& member = "", const std::string& value = "") {
  const std::vector<std::pair<std::string, std::string>> base = {
      {"compress", "false"},
      {"url", "{\"default\":\"https://uploads.lumerin.invalid:8443/v1/\"}"},
      {"expire_time", "3600"},
      {"version", "1"},
      {"dev_app_id", "[\"com.other\"]"},
      {"package_size", "4096"},
      {"package_line", "20"},
  };
  std::string text = "{";
  for (const auto& m : base) {
    std::string v = m.first == member ? value : m.second;
    if (v == kRemove) continue;
    if (text.size() > 1) text += ",";
    text += "\"" + m.first + "\":" + v;
  }
  return text + "}";
}

class Refresh : public testing::Test {
 protected:
  void SetUp() override {
    clockMs = systemClockMillis() / 1000 * 1000;
    biClockMillis = FakeClock;
    ASSERT_TRUE(testservice::available()) << "no local service";
    BiLogStore::databasePath = testservice::privatePath("refresh.bilogclient");
    biServerConfig.ownAppId = kAppId;
    ASSERT_TRUE(store.open());
  }

  void answer(const std::string& body, int status = 200) {
    testservice::configure({Rule{"/init/", {testservice::reply(status, body)}}});
  }

  // A new process: the record as built at load, a new connection to the same file.
  void restart() {
    biServerConfig = BiServerConfig();
    biServerConfig.ownAppId = kAppId;
    store.close();
  }

  void TearDown() override { biClockMillis = systemClockMillis; }

  int32_t storedInt(const char* column) {
    return store._getFirstInteger((std::string("select ") + column + " from server_config;").c_str());
  }

  BiLogStore store;
};

TEST_F(Refresh, NewDatabaseAsksProductionAndStoresReply) {
  for (int i = 0; i < 37; ++i) store.saveLog("default", "{\"n\":" + std::to_string(i) + "}\n");
  const std::string text = replyWith();
  answer(text);
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));

  auto seen = testservice::requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("/init/37/", seen[0].path);
  EXPECT_EQ("default", seen[0].body);
  EXPECT_EQ(LUMERIN_TEST_PRODUCTION_HOST, seen[0].host);

  EXPECT_FALSE(biServerConfig.compressUploads);
  EXPECT_EQ(4096, biServerConfig.packageSize);
  EXPECT_EQ(20, biServerConfig.packageLine);
  EXPECT_FALSE(biServerConfig.staging);
  EXPECT_EQ(L"uploads.lumerin.invalid:8443", biServerConfig.uploadHostFor("default"));
  EXPECT_EQ(Utf8ToWide(LUMERIN_TEST_PRODUCTION_HOST), biServerConfig.uploadHostFor("Default"));
  EXPECT_EQ(now() + 3600, biServerConfig.nextRefreshTime);

  EXPECT_EQ(text, store.getConfig());
  EXPECT_EQ(3600, storedInt("valid_countdown"));
  EXPECT_EQ(biServerConfig.nextRefreshTime, storedInt("expire_epoch"));

  // In force: no second request.
  EXPECT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(1u, testservice::requests().size());
}

TEST_F(Refresh, StageAsksStagingHostAndUploadsThere) {
  answer(replyWith());
  ASSERT_TRUE(biServerConfig.refresh(&store, "stage"));
  auto seen = testservice::requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(LUMERIN_TEST_STAGING_HOST, seen[0].host);
  EXPECT_EQ("/init/0/", seen[0].path);
  EXPECT_EQ("stage", seen[0].body);
  EXPECT_TRUE(biServerConfig.staging);
  EXPECT_EQ(Utf8ToWide(LUMERIN_TEST_STAGING_HOST), biServerConfig.uploadHostFor("default"));
}

struct ReplyCase {
  const char* name;
  std::string body;
  bool accepted;
  bool parseMessage;  // "Failed to parse server config: " on standard error
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Far past the reader's limit of 1000 levels, which it must refuse rather than recurse.
std::string deeplyNested() { return std::string(100000, '[') + std::string(100000, ']'); }

const ReplyCase kReplyCases[] = {
    {"valid", replyWith(), true, false},
    {"expire_time_whole_real", replyWith("expire_time", "3600.0"), true, false},
    {"url_null", replyWith("url", "null"), true, false},
    {"url_empty", replyWith("url", "{}"), true, false},
    {"dev_app_id_empty_object", replyWith("dev_app_id", "{}"), true, false},
    {"dev_app_id_text", replyWith("dev_app_id", "\"com.test.refresh\""), true, false},
    {"extra_member_and_comment", "/* note */" + replyWith("compress", "true, \"extra\": 1"), true, false},
    {"compress_string", replyWith("compress", "\"true\""), false, false},
    {"compress_one", replyWith("compress", "1"), false, false},
    {"compress_null", replyWith("compress", "null"), false, false},
    {"compress_missing", replyWith("compress", kRemove), false, false},
    {"url_missing", replyWith("url", kRemove), false, false},
    {"url_number", replyWith("url", "5"), false, false},
    {"url_text", replyWith("url", "\"https://h/\""), false, false},
    {"url_value_number", replyWith("url", "{\"default\":5}"), false, false},
    {"url_value_scheme_only", replyWith("url", "{\"default\":\"https://\"}"), false, false},
    {"url_value_empty", replyWith("url", "{\"default\":\"\"}"), false, false},
    {"expire_time_fraction", replyWith("expire_time", "1.5"), false, false},
    {"expire_time_beyond_32_bits", replyWith("expire_time", "4294967296"), false, false},
    {"expire_time_text", replyWith("expire_time", "\"3600\""), false, false},
    {"version_missing", replyWith("version", kRemove), false, false},
    {"version_bool", replyWith("version", "true"), false, false},
    {"dev_app_id_missing", replyWith("dev_app_id", kRemove), false, false},
    {"dev_app_id_object_with_members", replyWith("dev_app_id", "{\"a\":\"com.test.refresh\"}"), false, false},
    {"package_size_fraction", replyWith("package_size", "10.5"), false, false},
    {"package_line_missing", replyWith("package_line", kRemove), false, false},
    {"root_array", "[" + replyWith() + "]", false, false},
    {"root_number", "42", false, false},
    {"root_text", "\"config\"", false, false},
    {"empty_object", "{}", false, false},
    {"invalid_json", "{\"compress\": tru", false, true},
    {"error_page", "<html>503 Service Unavailable</html>", false, true},
    {"nested_too_deeply", deeplyNested(), false, false},
};

class RefreshReply : public Refresh, public testing::WithParamInterface<ReplyCase> {};

// Every rule on the reply: rejected ones are neither taken up nor stored.
TEST_P(RefreshReply, Table) {
  const ReplyCase& c = GetParam();
  answer(c.body);
  testing::internal::CaptureStderr();
  const bool result = biServerConfig.refresh(&store, "default");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.accepted, result);
  if (c.parseMessage) {
    EXPECT_EQ(0u, err.find("Failed to parse server config: ")) << err;
    EXPECT_GT(err.size(), std::string("Failed to parse server config: \n").size());
  } else {
    EXPECT_EQ("", err);
  }
  if (c.accepted) {
    EXPECT_EQ(c.body, store.getConfig());
    EXPECT_NE(0, biServerConfig.nextRefreshTime);
  } else {
    EXPECT_EQ("{}", store.getConfig());
    EXPECT_EQ(0, storedInt("expire_epoch"));
    EXPECT_EQ(0, biServerConfig.nextRefreshTime);
  }
}

INSTANTIATE_TEST_SUITE_P(Refresh, RefreshReply, testing::ValuesIn(kReplyCases),
                         [](const auto& i) { return std::string(i.param.name); });

// No reply (an empty body, or no service at all): false without a message of the
// refresh's own, nothing taken up; the next call asks again.
TEST_F(Refresh, EmptyReplyOrUnreachableServiceGivesFalseQuietlyAndAsksAgain) {
  answer("", 200);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(1u, testservice::requests("/init/").size());

  testservice::configure({Rule{"/init/", {testservice::reply(200, replyWith())}}}, true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, out.find("Error ")) << "the HTTPS client's own line: " << out;
  size_t refused = 0;
  for (const testservice::Request& r : testservice::received()) refused += r.refused;
  EXPECT_LE(1u, refused) << "no attempt found the service";
  EXPECT_EQ(1u, testservice::requests("/init/").size());
  EXPECT_EQ(0, biServerConfig.nextRefreshTime);
  EXPECT_EQ("{}", store.getConfig());

  answer(replyWith());
  EXPECT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(2u, testservice::requests("/init/").size());
}

struct StoredCase {
  const char* name;
  std::string text;
  bool parseMessage;
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

const StoredCase kStoredCases[] = {
    {"fails_a_check", replyWith("compress", "1"), false},
    {"not_json", "{\"compress\": fals", true},
};

class RefreshStoredCopy : public Refresh, public testing::WithParamInterface<StoredCase> {};

// A stored copy that fails its checks is read again at every call and gives false, with no
// request, until its expiry has passed; then the service is asked.
TEST_P(RefreshStoredCopy, FailingItsChecksGivesFalseUntilItExpires) {
  const StoredCase& c = GetParam();
  answer(replyWith());
  store.setConfig(c.text);
  store.setValidCountdown(100);
  store.setExpireEpoch(now() + 100);
  for (int32_t at : {0, 1, 99}) {
    SCOPED_TRACE("second " + std::to_string(at));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(biServerConfig.refresh(&store, "default"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.parseMessage ? 0u : std::string::npos, err.find("Failed to parse server config: "))
        << err;
    EXPECT_EQ(0, biServerConfig.nextRefreshTime);
    EXPECT_TRUE(testservice::requests().empty());
    advance(at == 0 ? 1 : 98);
  }
  advance(1);  // the expiry itself: no second of the copy is left
  EXPECT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(1u, testservice::requests("/init/").size());
  EXPECT_EQ(replyWith(), store.getConfig());
}

INSTANTIATE_TEST_SUITE_P(Refresh, RefreshStoredCopy, testing::ValuesIn(kStoredCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct PartialCase {
  const char* name;
  std::string url;
  std::string devAppId;
  std::map<std::string, std::string> hostsAfter;
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

const PartialCase kPartialCases[] = {
    // Taken in name order: "a" before the rejected "b"; "c" is never reached.
    {"url_without_host",
     "{\"c\":\"https://c.example/\",\"b\":\"https://\",\"a\":\"https://a.example:1/x\"}", "[]",
     {{"a", "a.example:1"}}},
    {"dev_app_id_object", "{\"a\":\"https://a.example/\"}", "{\"x\":1}", {{"a", "a.example"}}},
};

class RefreshPartial : public Refresh, public testing::WithParamInterface<PartialCase> {};

// A reply rejected while it is being applied keeps what was applied before the rejection
// ("compress", the upload hosts up to the rejected entry); the limits, the expiry and the
// stored row stay those of the configuration in force before.
TEST_P(RefreshPartial, RejectedReplyKeepsWhatWasAppliedBefore) {
  const PartialCase& c = GetParam();
  const std::string first = replyWith();
  answer(first);
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
  const int32_t expiry = biServerConfig.nextRefreshTime;
  advance(3600);  // expired

  answer("{\"compress\":true,\"url\":" + c.url +
         ",\"expire_time\":60,\"version\":1,\"dev_app_id\":" + c.devAppId +
         ",\"package_size\":1,\"package_line\":1}");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(2u, testservice::requests("/init/").size());
  EXPECT_TRUE(biServerConfig.compressUploads);
  EXPECT_EQ(c.hostsAfter, biServerConfig.uploadHosts);
  EXPECT_EQ(4096, biServerConfig.packageSize);
  EXPECT_EQ(20, biServerConfig.packageLine);
  EXPECT_EQ(expiry, biServerConfig.nextRefreshTime);
  EXPECT_EQ(first, store.getConfig());
  EXPECT_EQ(expiry, storedInt("expire_epoch"));
  EXPECT_EQ(3600, storedInt("valid_countdown"));
}

INSTANTIATE_TEST_SUITE_P(Refresh, RefreshPartial, testing::ValuesIn(kPartialCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct HostCase {
  const char* url;
  const char* host;
};

TEST(HostFromUrl, Table) {
  const HostCase cases[] = {
      {"https://host/path", "host"},
      {"https://host:8443/path", "host:8443"},
      {"https://host", "host"},
      {"https://host?query", "host?query"},
      {"//host/path", "host"},
      {"host/path", "host"},
      {"host", "host"},
      {"host:8443/path", "8443"},
      {"https:///host//x", "host"},
      {"", ""},
      {"https:", ""},
      {"https://", ""},
      {"https:///", ""},
      {"///", ""},
  };
  for (const HostCase& c : cases) EXPECT_EQ(c.host, hostFromUrl(c.url)) << c.url;
}

struct RestartCase {
  const char* name;
  int32_t countdown;  // stored valid_countdown
  int32_t expireIn;   // stored expire_epoch - now
  int32_t expectIn;   // nextRefreshTime - now after taking the copy up
};

// After a restart the stored copy serves without a request, until the earlier of its
// expiry and now + its countdown; nothing is written.
TEST_F(Refresh, StoredCopyIsTakenUpAfterRestart) {
  const RestartCase cases[] = {
      {"countdown_first", 100, 3600, 100},
      {"expiry_first", 7200, 3600, 3600},
      {"countdown_zero", 0, 3600, 0},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = replyWith("dev_app_id", "[5, \"com.test.refresh\"]");
    answer(text);
    restart();
    store.setConfig(text);
    store.setValidCountdown(c.countdown);
    const int32_t expire = now() + c.expireIn;
    store.setExpireEpoch(expire);
    const size_t asked = testservice::requests().size();

    ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
    EXPECT_EQ(asked, testservice::requests().size());
    EXPECT_EQ(now() + c.expectIn, biServerConfig.nextRefreshTime);
    // The copy names this application: this run uploads to the staging host again.
    EXPECT_TRUE(biServerConfig.staging);
    EXPECT_EQ(c.countdown, storedInt("valid_countdown"));
    EXPECT_EQ(expire, storedInt("expire_epoch"));
    EXPECT_EQ(text, store.getConfig());
  }
  // A copy taken up with no countdown left serves that one run; the next call asks.
  answer(replyWith());
  EXPECT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(1u, testservice::requests("/init/").size());
}

TEST_F(Refresh, CountdownIsLoweredToTheSecondsThatRemain) {
  answer(replyWith());
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
  ASSERT_EQ(3600, storedInt("valid_countdown"));

  const int32_t expiry = biServerConfig.nextRefreshTime;

  advance(10);
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(3590, storedInt("valid_countdown"));

  // The clock set back: more seconds remain than are counted; nothing is stored.
  advance(-110);
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(3590, storedInt("valid_countdown"));
  EXPECT_EQ(expiry, biServerConfig.nextRefreshTime);
  EXPECT_EQ(expiry, storedInt("expire_epoch"));

  // The last second in force, then the expiry.
  advance(3600 + 100 - 1);
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(1, storedInt("valid_countdown"));
  EXPECT_EQ(1u, testservice::requests().size());
  advance(1);
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(2u, testservice::requests().size());
}

TEST_F(Refresh, ExpiredConfigurationIsFetchedAgain) {
  answer(replyWith("expire_time", "0"));
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(2u, testservice::requests("/init/").size());
  // The stored expiry has passed as well: a restarted process asks too.
  restart();
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(3u, testservice::requests("/init/").size());
}

struct StagingCase {
  const char* name;
  const char* member;
  const char* value;
};

// "dev_app_id" naming this application, or "version" below 1, sends the uploads of the
// run that takes the configuration up to the staging host, and only that run's.
TEST_F(Refresh, DevAppIdOrVersionSelectStagingForThatRun) {
  const StagingCase cases[] = {
      {"dev_app_id", "dev_app_id", "[\"com.other\", 7, null, \"com.test.refresh\"]"},
      {"version_zero", "version", "0"},
  };
  for (const StagingCase& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    store.setExpireEpoch(0);
    answer(replyWith(c.member, c.value));
    ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
    EXPECT_EQ(Utf8ToWide(LUMERIN_TEST_STAGING_HOST), biServerConfig.uploadHostFor("default"));
    ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
    EXPECT_EQ(L"uploads.lumerin.invalid:8443", biServerConfig.uploadHostFor("default"));
  }
  // An application id that differs in case names no one.
  restart();
  store.setExpireEpoch(0);
  answer(replyWith("dev_app_id", "[\"COM.TEST.REFRESH\"]"));
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_FALSE(biServerConfig.staging);
}

TEST_F(Refresh, QuotesAndBackslashesAreStoredByteForByte) {
  const std::string text =
      replyWith("dev_app_id", "[\"it's \\\"quoted\\\"\", \"back\\\\slash\", \"'; drop table bi_logs; --\"]");
  answer(text);
  ASSERT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(text, store.getConfig());
  restart();
  EXPECT_EQ(text, store.getConfig());
  EXPECT_TRUE(biServerConfig.refresh(&store, "default"));
  EXPECT_EQ(1u, testservice::requests().size());
  EXPECT_EQ(0, store._getFirstInteger("select count(*) from bi_logs;"));
}

}  // namespace

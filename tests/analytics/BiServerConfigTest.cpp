// The server configuration record: its values at load, the choice of the upload host, the
// upload path, the application identifier as BiLogger::init leaves it, and the form of the
// host-name settings of the build.
#include <gtest/gtest.h>

#include <string>

#include "analytics/BiLogger.h"
#include "analytics/BiServerConfig.h"
#include "analytics/BiServerConfigRefresh.h"
#include "common/Utf8.h"
#include "tests/analytics/BiLoggerTestUtil.h"

namespace {

TEST(ServerConfig, RecordAtLoad) {
  EXPECT_EQ(0, biServerConfig.nextRefreshTime);
  EXPECT_TRUE(biServerConfig.compressUploads);
  EXPECT_TRUE(biServerConfig.uploadHosts.empty());
  EXPECT_FALSE(biServerConfig.staging);
  EXPECT_EQ(0, biServerConfig.packageSize);
  EXPECT_EQ(0, biServerConfig.packageLine);
  EXPECT_EQ("", biServerConfig.appId());
  EXPECT_EQ(Utf8ToWide(LUMERIN_PRODUCTION_HOST), biServerConfig.uploadHostFor("default"));
}

// Each setting is a bare host name, and the two differ: a scheme, a port or a path in it
// would end up inside the requests' host (that the build's values reach the code is shown
// by ServerConfigSettings, built with names of its own).
TEST(ServerConfig, HostSettingsAreTwoBareHostNames) {
  for (const std::string& host : {BiServerConfig::productionHost(), BiServerConfig::stagingHost()}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(std::string::npos, host.find_first_of(":/?# \t"));
    EXPECT_EQ(host, hostFromUrl("https://" + host + "/log/f/"));
  }
  EXPECT_NE(BiServerConfig::productionHost(), BiServerConfig::stagingHost());
}

struct HostCase {
  const char* name;
  bool staging;
  std::map<std::string, std::string> hosts;
  std::string environment;
  std::wstring expected;  // P: production host, S: staging host
};

const HostCase kHostCases[] = {
    {"production_without_entry", false, {{"stage", "s.example"}}, "default", L"P"},
    {"entry_for_the_environment", false, {{"default", "up.example:8443"}}, "default",
     L"up.example:8443"},
    {"staging_wins_over_entry", true, {{"default", "up.example"}}, "default", L"S"},
    {"staging_for_any_environment", true, {}, "other", L"S"},
    {"letter_case_counts", false, {{"Default", "up.example"}}, "default", L"P"},
    {"longer_key_does_not_match", false, {{"default2", "up.example"}}, "default", L"P"},
    {"empty_environment_is_a_key", false, {{"", "empty.example"}}, "", L"empty.example"},
    {"utf8_host_to_utf16", false, {{"default", "b\xc3\xbc" "cher.example\xf0\x9f\x98\x80"}},
     "default", L"b\u00fccher.example\U0001F600"},
    {"invalid_utf8_host_gives_nothing", false, {{"default", "bad\xff.example"}}, "default", L""},
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class UploadHost : public testing::TestWithParam<HostCase> {};

TEST_P(UploadHost, Table) {
  const HostCase& c = GetParam();
  BiServerConfig config;
  config.staging = c.staging;
  config.uploadHosts = c.hosts;
  std::wstring expected = c.expected;
  if (expected == L"P") expected = Utf8ToWide(LUMERIN_PRODUCTION_HOST);
  if (expected == L"S") expected = Utf8ToWide(LUMERIN_STAGING_HOST);
  EXPECT_EQ(expected, config.uploadHostFor(c.environment));
  EXPECT_EQ(c.hosts, config.uploadHosts) << "the lookup changes nothing";
}

INSTANTIATE_TEST_SUITE_P(ServerConfig, UploadHost, testing::ValuesIn(kHostCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ServerConfig, UploadPathIsTheSameForEveryHostAndCall) {
  const std::wstring path = logUploadPath();
  EXPECT_EQ(L"/log/f/", path);
  EXPECT_EQ(7u, path.size()) << "no terminator or padding inside the text";
  EXPECT_EQ(path, logUploadPath());
}

// The application identifier is the one that init was given, every byte of it, until a
// later init that gets past its early return; appId hands out a copy.
TEST(ServerConfig, AppIdIsInitsAndHandedOutAsACopy) {
  logger_test::UseUnreachableDevicePlatform();
  EXPECT_EQ("", biServerConfig.appId());
  logger_test::LoggerDir dir("appid");
  const std::string appId = logger_test::UniqueAppId("appid");
  ASSERT_TRUE(BiLogger::init(1, appId, dir.dir()));
  EXPECT_EQ(appId, biServerConfig.appId());
  ASSERT_TRUE(BiLogger::init(1, "com.test.later", dir.dir()));
  EXPECT_EQ(appId, biServerConfig.appId()) << "an init after a success changes nothing";

  std::string copy = biServerConfig.appId();
  copy += ".changed";
  EXPECT_EQ(appId, biServerConfig.appId());

  BiServerConfig config;
  config.ownAppId = std::string("com.a\0b", 7);
  EXPECT_EQ(std::string("com.a\0b", 7), config.appId());
}

}  // namespace

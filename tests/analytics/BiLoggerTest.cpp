// The logger's states, end to end: init once, a failed init and its retry, and committed
// events landing as rows of bi_logs written by the send worker. Each case runs in its own
// process, so the logger starts uninitialised in every one.
#include <stdlib.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "analytics/BiEvent.h"
#include "analytics/BiLogStore.h"
#include "analytics/BiLogger.h"
#include "analytics/BiTaskWorker.h"
#include "analytics/DeviceInfo.h"
#include "tests/analytics/BiLoggerTestUtil.h"

namespace {

using namespace logger_test;

class Logger : public testing::Test {
 protected:
  void SetUp() override {
    UseUnreachableDevicePlatform();
    _putenv_s("TZ", "UTC0");
    appId_ = UniqueAppId("logger");
  }
  LoggerDir storage_{"logger"};
  const std::string dir_ = storage_.dir();
  std::string appId_;
};

void CommitOne(const char* ev) {
  BiEvent* event = BiLogger::createEvent("lumerin_sdk");
  ASSERT_NE(nullptr, event);
  event->setString("ev", ev)->commit();
  deleteEvent(event);
}

TEST_F(Logger, SecondInitIsIgnoredAndQueriesNoDevice) {
  ASSERT_TRUE(BiLogger::init(1, appId_, dir_));
  EXPECT_EQ(1, DeviceQueries());
  const std::string path = BiLogStore::databasePath;
  EXPECT_EQ(dir_ + appId_ + ".bilogclient", path);

  // Both would change if the second call got past its early return: the empty serial
  // makes it gather the device data again, and the host version is read anew.
  ASSERT_TRUE(deviceSerial.empty());
  BiLogger::hostAppVersion = "kept";
  LoggerDir other("other");
  EXPECT_TRUE(BiLogger::init(9, "com.test.other", other.dir()));
  EXPECT_EQ(1, DeviceQueries());
  EXPECT_EQ("kept", BiLogger::hostAppVersion);
  EXPECT_EQ(path, BiLogStore::databasePath);

  CommitOne("suspend");
  ASSERT_TRUE(Drain(biSendWorker, 20000));
  ASSERT_EQ(1, CountRows(path));
  const std::string content = ReadRows(path)[0].content;
  EXPECT_NE(std::string::npos, content.find("\"app_id\":\"" + appId_ + "\"")) << content;
  EXPECT_NE(std::string::npos, content.find("\"version\":1}\n")) << content;
}

TEST_F(Logger, EmptyAppIdFailsUntilAGoodInit) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(BiLogger::init(1, "", dir_));
  EXPECT_EQ(nullptr, BiLogger::createEvent("lumerin_sdk"));
  EXPECT_EQ(
      "AppID cannot be empty while calling BiLogger::init().\n"
      "Not able to find a accessible file path.\n"
      "init fail, BiLogger will not function.\n"
      "BiLogger is not initialized. Please call init() first.\n",
      testing::internal::GetCapturedStderr());
  EXPECT_FALSE(BiLogger::initialized);
  EXPECT_FALSE(biSendWorker.hasThread());

  ASSERT_TRUE(BiLogger::init(1, appId_, dir_));
  CommitOne("ready");
  ASSERT_TRUE(Drain(biSendWorker, 20000));
  EXPECT_EQ(1, CountRows(BiLogStore::databasePath));
}

TEST_F(Logger, EventCommittedTwiceGivesTwoRows) {
  ASSERT_TRUE(BiLogger::init(1, appId_, dir_));
  const std::string path = BiLogStore::databasePath;
  EXPECT_FALSE(FileExists(path)) << "init must not create the database";
  EXPECT_FALSE(biSendWorker.hasThread());

  BiEvent* event = BiLogger::createEvent("lumerin_sdk");
  ASSERT_NE(nullptr, event);
  EXPECT_EQ(event, event->setString("a0", "com.test")->setString("ev", "close"));
  EXPECT_EQ(event, event->commit());
  Sleep(5);
  event->commit();
  deleteEvent(event);

  ASSERT_TRUE(Drain(biSendWorker, 20000));
  ASSERT_EQ(2, CountRows(path));
  EXPECT_TRUE(biSendWorker.hasThread());
  EXPECT_FALSE(biFlushWorker.hasThread()) << "nothing was flushed";
  for (const Row& row : ReadRows(path)) {
    EXPECT_EQ("default", row.environment);
    EXPECT_EQ(0u, row.content.find("{\"a0\":\"com.test\",\"app_id\":\"" + appId_ + "\""));
    EXPECT_NE(std::string::npos, row.content.find("\"ev\":\"close\""));
    EXPECT_EQ(row.content.size() - 1, row.content.find('\n'));
  }
}

}  // namespace

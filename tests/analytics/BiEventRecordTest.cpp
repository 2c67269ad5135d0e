// The usage event record, byte for byte: the common members, the caller's own, member
// order, escapes, bytes from 0x80 up, and the time zone offset.
#include <stdlib.h>
#include <time.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <regex>
#include <string>

#include "analytics/BiClock.h"
#include "analytics/BiEvent.h"
#include "analytics/BiLogger.h"
#include "analytics/BiServerConfig.h"
#include "analytics/DeviceInfo.h"

namespace {

// Live heap blocks of this program, so that a test can tell what an operation freed.
std::atomic<long> liveBlocks{0};

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  ++liveBlocks;
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size ? size : 1);
  if (p) ++liveBlocks;
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  --liveBlocks;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

using namespace std::string_literals;

// A clock that stands where the test puts it.
int64_t clockMs = 0;
int64_t FakeClock() { return clockMs; }
struct HeldClock {
  explicit HeldClock(int64_t ms) {
    clockMs = ms;
    biClockMillis = FakeClock;
  }
  ~HeldClock() { biClockMillis = systemClockMillis; }
};

void SetTimeZone(const char* tz) {
  _putenv_s("TZ", tz);
  _tzset();
}

void SetCommonState(bool emptyDeviceData) {
  BiLogger::version = 1;
  biServerConfig.ownAppId = "com.test.app";
  deviceSerial = emptyDeviceData ? "" : "SER-1";
  deviceManufacturer = emptyDeviceData ? "" : "Maker";
  deviceOsVersion = emptyDeviceData ? "" : "10.0.19045";
  BiLogger::hostAppVersion = emptyDeviceData ? "" : "1.2.3.4";
}

// The record with its two clock values replaced by T and M, after checking that they are
// the clock's: "timestamp" the low 32 bits of the seconds, "tms" within the call.
std::string Normalised(BiEvent& event) {
  const long long before = _time64(nullptr) * 1000LL - 1000;
  std::string record = event.buildRecord();
  const long long after = _time64(nullptr) * 1000LL + 1000;
  std::smatch m;
  const std::regex clocks("\"timestamp\":(-?[0-9]+),\"tms\":([0-9]+),");
  if (!std::regex_search(record, m, clocks)) return "no clock members in " + record;
  const long long seconds = std::stoll(m[1]);
  const long long millis = std::stoll(m[2]);
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
  // The seconds are read first, so "tms" may already fall in the next second.
  const int32_t sameSecond = int32_t(uint32_t(millis / 1000));
  const int32_t secondBefore = int32_t(uint32_t(millis / 1000 - 1));
  EXPECT_TRUE(seconds == sameSecond || seconds == secondBefore) << "timestamp far from tms";
  return std::regex_replace(record, clocks, "\"timestamp\":T,\"tms\":M,");
}

std::string Expand(std::string line) {
  const std::string locale = getUserLocaleName();
  for (size_t at; (at = line.find("%L")) != std::string::npos;) line.replace(at, 2, locale);
  return line;
}

struct RecordCase {
  const char* name;
  void (*fill)(BiEvent&);
  bool emptyDeviceData;
  std::string expected;  // %L: the user's locale name
};

const RecordCase kRecordCases[] = {
    {"no_members_of_its_own", [](BiEvent&) {}, false,
     R"({"app_id":"com.test.app","app_version":"1.2.3.4","category":"cat",)"
     R"("environment":"default","locale":"%L","manufacturer":"Maker","sdk_int":"10.0.19045",)"
     R"("serial_num":"SER-1","timestamp":T,"tms":M,"tz":0,"version":1})"
     "\n"},
    {"adapter_members",
     [](BiEvent& e) { e.setString("a0", "com.dravik.temra.education")->setString("ev", "exercise"); },
     false,
     R"({"a0":"com.dravik.temra.education","app_id":"com.test.app","app_version":"1.2.3.4",)"
     R"("category":"cat","environment":"default","ev":"exercise","locale":"%L",)"
     R"("manufacturer":"Maker","sdk_int":"10.0.19045","serial_num":"SER-1","timestamp":T,)"
     R"("tms":M,"tz":0,"version":1})"
     "\n"},
    {"common_names_replaced",
     [](BiEvent& e) {
       e.setString("version", "nine")->setInt("tms", 5)->setInt("category", 3);
       e.setString("app_id", "other")->setInt("tz", 77);
     },
     false,
     R"({"app_id":"com.test.app","app_version":"1.2.3.4","category":"cat",)"
     R"("environment":"default","locale":"%L","manufacturer":"Maker","sdk_int":"10.0.19045",)"
     R"("serial_num":"SER-1","timestamp":T,"tms":M,"tz":0,"version":1})"
     "\n"},
    {"escapes_and_nul",
     [](BiEvent& e) { e.setString("v", "a\nb\"c\\d\0e\x01\x1f\t/\x7f"s); }, false,
     R"({"app_id":"com.test.app","app_version":"1.2.3.4","category":"cat",)"
     R"("environment":"default","locale":"%L","manufacturer":"Maker","sdk_int":"10.0.19045",)"
     R"("serial_num":"SER-1","timestamp":T,"tms":M,"tz":0,)"
     R"("v":"a\nb\"c\\d\u0000e\u0001\u001f\t/)"
     "\x7f"
     R"(","version":1})"
     "\n"},
    {"key_cut_at_nul_and_empty_key",
     [](BiEvent& e) { e.setInt("k\0ignored"s, 7)->setInt("", -1)->setString("k", "last"); }, false,
     R"({"":-1,"app_id":"com.test.app","app_version":"1.2.3.4","category":"cat",)"
     R"("environment":"default","k":"last","locale":"%L","manufacturer":"Maker",)"
     R"("sdk_int":"10.0.19045","serial_num":"SER-1","timestamp":T,"tms":M,"tz":0,"version":1})"
     "\n"},
    {"bytes_from_0x80_kept_and_byte_order",
     [](BiEvent& e) {
       e.setString("u", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");  // valid UTF-8
       e.setString("\xc3\xa9", "\xff\xfe\xc3\x28\xed\xa0\x80");    // invalid UTF-8
       e.setInt("Z", 1)->setInt("app", 2)->setInt("versionx", 3);
     },
     false,
     R"({"Z":1,"app":2,"app_id":"com.test.app","app_version":"1.2.3.4","category":"cat",)"
     R"("environment":"default","locale":"%L","manufacturer":"Maker","sdk_int":"10.0.19045",)"
     R"("serial_num":"SER-1","timestamp":T,"tms":M,"tz":0,)"
     "\"u\":\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\",\"version\":1,\"versionx\":3,"
     "\"\xc3\xa9\":\"\xff\xfe\xc3\x28\xed\xa0\x80\"}\n"},
    {"empty_device_data_and_host_version", [](BiEvent&) {}, true,
     R"({"app_id":"com.test.app","app_version":"","category":"cat","environment":"default",)"
     R"("locale":"%L","manufacturer":"","sdk_int":"","serial_num":"","timestamp":T,"tms":M,)"
     R"("tz":0,"version":1})"
     "\n"},
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class Record : public testing::TestWithParam<RecordCase> {};

TEST_P(Record, Table) {
  const RecordCase& c = GetParam();
  SetTimeZone("UTC0");
  SetCommonState(c.emptyDeviceData);
  BiEvent event("cat");
  c.fill(event);
  EXPECT_EQ(Expand(c.expected), Normalised(event));
}

INSTANTIATE_TEST_SUITE_P(Event, Record, testing::ValuesIn(kRecordCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Record, CategoryKeepsAllItsBytesAndTheLineIsTheOnlyLineBreak) {
  SetTimeZone("UTC0");
  SetCommonState(false);
  BiEvent event("c\n\"\xe9\0x"s);
  event.setString("multi", "line1\r\nline2\n");
  const std::string record = event.buildRecord();
  EXPECT_NE(std::string::npos, record.find(R"("category":"c\n\")" "\xe9" R"(\u0000x")"));
  EXPECT_EQ(record.size() - 1, record.find('\n'));
  EXPECT_EQ(std::string::npos, record.find('\0'));
}

TEST(Record, CommittedTwiceGetsFreshClockValues) {
  SetTimeZone("UTC0");
  SetCommonState(false);
  HeldClock clock(1700000000123);
  BiEvent event("cat");
  event.setString("ev", "x");
  const std::string first = event.buildRecord();
  clockMs += 1020;
  const std::string second = event.buildRecord();
  EXPECT_NE(std::string::npos, first.find("\"timestamp\":1700000000,\"tms\":1700000000123,"))
      << first;
  EXPECT_NE(std::string::npos, second.find("\"timestamp\":1700000001,\"tms\":1700000001143,"))
      << second;
}

struct ClockCase {
  const char* name;
  int64_t ms;
  const char* timestamp;  // the low 32 bits of the seconds, signed
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

const ClockCase kClockCases[] = {
    {"last_second_before_2038", 2147483647999, "2147483647"},
    {"first_second_of_2038_wrap", 2147483648000, "-2147483648"},
    {"year_2040", 2208988800500, "-2085978496"},
    {"year_2106_wrap_to_zero", 4294967296000, "0"},
};

class RecordClock : public testing::TestWithParam<ClockCase> {};

// After 2038-01-19 03:14:07 UTC "timestamp" carries the low 32 bits as a signed number,
// while "tms" goes on counting.
TEST_P(RecordClock, TimestampIsTheLow32BitsOfTheSeconds) {
  const ClockCase& c = GetParam();
  SetTimeZone("UTC0");
  SetCommonState(false);
  HeldClock clock(c.ms);
  BiEvent event("cat");
  const std::string record = event.buildRecord();
  EXPECT_NE(std::string::npos, record.find("\"timestamp\":"s + c.timestamp + ",\"tms\":" +
                                           std::to_string(c.ms) + ","))
      << record;
}

INSTANTIATE_TEST_SUITE_P(Record, RecordClock, testing::ValuesIn(kClockCases),
                         [](const auto& i) { return std::string(i.param.name); });

// "tz" is the offset of standard time, east positive, whatever the date: a zone with
// daylight saving gives the same value in summer as in winter.
struct ZoneCase {
  const char* name;
  const char* tz;
  int32_t expectedMillis;
};
const ZoneCase kZones[] = {
    {"utc_plus_8", "CST-8", 8 * 3600 * 1000},
    {"utc_plus_5_30", "IST-5:30", 5 * 3600 * 1000 + 30 * 60 * 1000},
    {"utc_minus_5_with_daylight_saving", "EST5EDT", -5 * 3600 * 1000},
};

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name; }

class Zone : public testing::TestWithParam<ZoneCase> {};

TEST_P(Zone, StandardOffsetInMillis) {
  const ZoneCase& c = GetParam();
  SetTimeZone(c.tz);
  SetCommonState(false);
  BiEvent event("cat");
  const std::string record = event.buildRecord();
  EXPECT_NE(std::string::npos, record.find("\"tz\":" + std::to_string(c.expectedMillis) + ","))
      << record;
  // The same zone in July and in January: the C runtime applies daylight saving to local
  // times in summer for EST5EDT, yet the record's offset never moves.
  const __time64_t july = 1783000000;    // 2026-07-02
  const __time64_t january = 1767400000; // 2026-01-03
  struct tm summer, winter;
  ASSERT_EQ(0, _localtime64_s(&summer, &july));
  ASSERT_EQ(0, _localtime64_s(&winter, &january));
  if (std::string(c.tz) == "EST5EDT") {
    EXPECT_EQ(1, summer.tm_isdst);
    EXPECT_EQ(0, winter.tm_isdst);
  }
}

INSTANTIATE_TEST_SUITE_P(Event, Zone, testing::ValuesIn(kZones),
                         [](const auto& i) { return std::string(i.param.name); });

// deleteEvent frees the event and everything it holds (members, category); a null pointer
// is ignored, frees nothing and prints nothing.
TEST(Event, DeleteFreesEverythingAndIgnoresNull) {
  const long before = liveBlocks.load();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  deleteEvent(nullptr);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  const long afterNull = liveBlocks.load();

  BiEvent* event = new BiEvent(std::string(200, 'c'));  // a category too long to sit inline
  event->setString("ev", std::string(300, 'x'))->setInt("n", 7)->setString("more", "y");
  EXPECT_LT(afterNull, liveBlocks.load());
  deleteEvent(event);
  EXPECT_EQ(afterNull, liveBlocks.load()) << "deleteEvent left blocks behind";
  EXPECT_EQ(before, afterNull);
}

}  // namespace

#include "analytics/BiEvent.h"

#include <sys/timeb.h>
#include <time.h>

#include <json/json.h>

#include <memory>
#include <new>
#include <sstream>

#include "analytics/BiLogger.h"
#include "analytics/BiServerConfig.h"
#include "analytics/BiTaskSend.h"
#include "analytics/BiTaskWorker.h"
#include "analytics/DeviceInfo.h"

namespace {

// The record's writer: compact, no comments, and every byte from 0x80 up copied as it is
// (the plain compact writer would turn them into \u escapes and replace invalid UTF-8);
// escapes only for the quotation mark, the backslash and bytes below 0x20.
const Json::StreamWriterBuilder& RecordWriter() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["commentStyle"] = "None";
    b["emitUTF8"] = true;
    return b;
  }();
  return builder;
}

// Offset of local standard time from UTC in milliseconds, east positive; daylight saving
// is never applied. The C runtime keeps seconds west of Greenwich.
int32_t StandardOffsetMillis() {
  const int32_t minutesWest = int32_t(_timezone / 60);
  return int32_t(uint32_t(minutesWest) * uint32_t(-60000));
}

// Milliseconds since 1970, UTC.
int64_t UtcMillis() {
  __timeb64 now;
  _ftime64(&now);
  return int64_t(now.time) * 1000 + now.millitm;
}

}  // namespace

BiEvent::BiEvent(std::string category) : root_(new Json::Value()), category_(std::move(category)) {}

BiEvent::~BiEvent() { delete root_; }

Json::Value& BiEvent::member(const std::string& key) {
  // A C-string key: the name ends at the key's first NUL. A null root becomes an object.
  return (*root_)[key.c_str()];
}

BiEvent* BiEvent::setInt(std::string key, int32_t value) {
  try {
    member(key) = Json::Value(Json::Int(value));
  } catch (...) {
    // No memory: the member stays as it was.
  }
  return this;
}

BiEvent* BiEvent::setString(std::string key, std::string value) {
  try {
    member(key) = Json::Value(value);  // from std::string: every byte, NULs included
  } catch (...) {
  }
  return this;
}

BiEvent* BiEvent::commit() { return send(); }

std::string BiEvent::buildRecord() {
  try {
    member("category") = Json::Value(category_);
    member("version") = Json::Value(Json::Int(BiLogger::version));
    // Only the low 32 bits of the seconds count: negative after 2038.
    member("timestamp") = Json::Value(Json::Int(uint32_t(_time64(nullptr))));
    member("app_id") = Json::Value(biServerConfig.appId());
    member("environment") = Json::Value(BiLogger::environment);
    member("serial_num") = Json::Value(deviceSerial);
    member("manufacturer") = Json::Value(deviceManufacturer);
    member("sdk_int") = Json::Value(deviceOsVersion);  // a text, in spite of its name
    member("locale") = Json::Value(getUserLocaleName());
    member("app_version") = Json::Value(BiLogger::hostAppVersion);
    member("tz") = Json::Value(Json::Int(StandardOffsetMillis()));
    member("tms") = Json::Value(Json::Int64(UtcMillis()));

    std::ostringstream line;
    std::unique_ptr<Json::StreamWriter> writer(RecordWriter().newStreamWriter());
    writer->write(*root_, &line);
    line << '\n';
    return line.str();
  } catch (...) {
    return std::string();
  }
}

BiEvent* BiEvent::send() {
  std::string record = buildRecord();
  if (record.empty()) return this;  // out of memory: nothing worth storing
  BiTaskSend* task = nullptr;
  try {
    task = new BiTaskSend(BiLogger::environment, std::move(record));
  } catch (...) {
    return this;
  }
  biSendWorker.post(task);
  return this;
}

void deleteEvent(BiEvent* event) { delete event; }

#include "analytics/BiEvent.h"

#include <windows.h>
#include <time.h>

#include <json/json.h>

#include <atomic>
#include <memory>
#include <new>
#include <sstream>

#include "analytics/BiClock.h"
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

// A writer with its line buffer, kept from one record to the next: building them anew
// costs about a sixth of writing the record. One is kept for the whole process; a commit that finds
// it taken (another thread is writing) builds its own. No lock: the slot is one pointer.
struct LineWriter {
  std::unique_ptr<Json::StreamWriter> writer{RecordWriter().newStreamWriter()};
  std::ostringstream line;
};

class LineWriterSlot {
 public:
  constexpr LineWriterSlot() = default;
  ~LineWriterSlot() { delete kept_.exchange(nullptr); }
  LineWriterSlot(const LineWriterSlot&) = delete;
  LineWriterSlot& operator=(const LineWriterSlot&) = delete;

  // May throw (no memory) when it has to build one.
  std::unique_ptr<LineWriter> take() {
    std::unique_ptr<LineWriter> w(kept_.exchange(nullptr));
    return w ? std::move(w) : std::unique_ptr<LineWriter>(new LineWriter);
  }
  // Keeps w unless another one is kept already.
  void give(std::unique_ptr<LineWriter> w) {
    LineWriter* empty = nullptr;
    if (kept_.compare_exchange_strong(empty, w.get())) w.release();
  }

 private:
  std::atomic<LineWriter*> kept_{nullptr};
};

LineWriterSlot lineWriterSlot;

// Offset of local standard time from UTC in milliseconds, east positive; daylight saving
// is never applied. The C runtime keeps seconds west of Greenwich.
int32_t StandardOffsetMillis() {
  const int32_t minutesWest = int32_t(_timezone / 60);
  return int32_t(uint32_t(minutesWest) * uint32_t(-60000));
}

}  // namespace

BiEvent::BiEvent(std::string category) : root_(new Json::Value()), category_(std::move(category)) {}

BiEvent::~BiEvent() { delete root_; }

Json::Value& BiEvent::member(const std::string& key) {
  // A C-string key: the name ends at the key's first NUL. A null root becomes an object.
  return (*root_)[key.c_str()];
}

Json::Value& BiEvent::fixedMember(const char* name) {
  // The tree points at the literal instead of copying it: one allocation less per member,
  // on the commanding thread. The literal outlives every event.
  return (*root_)[Json::StaticString(name)];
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
    // One clock reading gives both time members: "tms" is never in an earlier second
    // than "timestamp".
    const int64_t nowMs = biClockMillis();
    fixedMember("category") = Json::Value(category_);
    fixedMember("version") = Json::Value(Json::Int(BiLogger::version));
    // Only the low 32 bits of the seconds count: negative after 2038.
    fixedMember("timestamp") = Json::Value(Json::Int(uint32_t(uint64_t(nowMs / 1000))));
    fixedMember("app_id") = Json::Value(biServerConfig.appId());
    fixedMember("environment") = Json::Value(BiLogger::environment);
    fixedMember("serial_num") = Json::Value(deviceSerial);
    fixedMember("manufacturer") = Json::Value(deviceManufacturer);
    fixedMember("sdk_int") = Json::Value(deviceOsVersion);  // a text, in spite of its name
    fixedMember("locale") = Json::Value(getUserLocaleName());
    fixedMember("app_version") = Json::Value(BiLogger::hostAppVersion);
    fixedMember("tz") = Json::Value(Json::Int(StandardOffsetMillis()));
    fixedMember("tms") = Json::Value(Json::Int64(nowMs));

    // A writer that threw is dropped with its state, never kept.
    std::unique_ptr<LineWriter> w = lineWriterSlot.take();
    w->line.str(std::string());
    w->line.clear();
    w->writer->write(*root_, &w->line);
    w->line << '\n';
    std::string record = w->line.str();
    lineWriterSlot.give(std::move(w));
    return record;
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

#pragma once

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

// One usage event under construction: a flat JSON object of integer and text members and
// its category. Handed out by BiLogger::createEvent, owned and deleted (deleteEvent) by
// the caller; one event is used by one thread at a time. The setters and commit return
// the event, so calls can be chained.
class BiEvent {
 public:
  explicit BiEvent(std::string category);
  ~BiEvent();
  BiEvent(const BiEvent&) = delete;
  BiEvent& operator=(const BiEvent&) = delete;

  // The member is named by key up to its first NUL; an existing member is replaced.
  BiEvent* setInt(std::string key, int32_t value);
  // value keeps every byte, NULs included.
  BiEvent* setString(std::string key, std::string value);

  // Forwards to send.
  BiEvent* commit();
  // Stamps the twelve common members, serialises the event and queues the record for the
  // send worker. Never waits for the database. The event stays usable.
  BiEvent* send();

  // Stamps the common members and returns the usage event record: one line of compact
  // JSON, members in byte-wise name order, ending in "\n". Empty only when out of memory.
  std::string buildRecord();

 private:
  Json::Value& member(const std::string& key);
  Json::Value& fixedMember(const char* name);  // name: a string literal

  Json::Value* root_;  // owned; null value until the first member is set
  std::string category_;
};

// Destroys and frees an event; null is ignored.
void deleteEvent(BiEvent* event);

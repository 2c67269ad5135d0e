#pragma once

#include <cstdint>
#include <string>

class BiEvent;

// The front of the usage analytics client: operations over process-wide state, not an
// object. init must run before the first event and not concurrently with other use; once
// it has succeeded, any thread may create, fill and commit its own events.
namespace BiLogger {

// True once init has found a usable event store.
extern bool initialized;
// The version number every event carries as "version".
extern int32_t version;
// "default": the environment of every event and every stored row.
extern std::string environment;
// File version of the host executable, "" when unreadable; every event's "app_version".
extern std::string hostAppVersion;

// Sets the client up once per process; after a success later calls return true at once
// and change nothing. A failed call can be retried with other arguments.
bool init(int32_t version, std::string appId, std::string storageDir);

// A new event owned by the caller, or null (with a message) while not initialised.
BiEvent* createEvent(std::string category);

// A copy of deviceSerial, gathering the device data first while it is empty.
std::string serialNumber();

// Queues an upload of the stored events on the flush worker and returns at once (defined
// in BiLoggerFlush.cpp).
void flush();

}  // namespace BiLogger

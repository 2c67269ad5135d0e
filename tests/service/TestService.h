#pragma once

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

// The test's side of the local analytics service (tests/service/analytics_service.py):
// what it answers is written to its control file, what it received is read back from its
// request log. Both live in the folder named by LUMERIN_SERVICE_DIR.
namespace testservice {

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::string> chunks;  // sent one by one, in chunked encoding
  int delayMs = 0;
  // Kept back, the request already recorded, until release(hold); empty: not held.
  std::string hold;
};

inline Reply reply(int status, std::string body = "") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct Rule {
  std::string prefix;
  std::vector<Reply> replies;  // used in order, the last one repeats
};

struct Request {
  std::string method, path, host, userAgent, serverName;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;   // as received
  std::string plain;  // gunzipped when the body was a gzip member, else the body
  bool gzip = false;
  std::string gzipError;
  bool handshakeFailed = false;
  bool connectionOnly = false;  // a TLS connection accepted; serverName says whose certificate
  bool refused = false;         // a connection reset at once (configure's refuseConnections)
  std::string sni;
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
};

// True when the test runs beside a service (with-service started it).
bool available();
// A file name in the service's folder, private to this test (removed with the folder).
std::string privatePath(const std::string& name);

// What the service answers from now on. refuseConnections: it resets every connection
// before any TLS, as though nothing served there.
void configure(const std::vector<Rule>& rules, bool refuseConnections = false);
// Every connection, refused handshake and request received so far, in order.
std::vector<Request> received();
// Only the HTTP requests, and of those only the ones whose path starts with prefix.
std::vector<Request> requests(const std::string& prefix = "/");
// True once at least count such requests have been received; false after timeoutMs.
bool waitForRequests(const std::string& prefix, size_t count, int timeoutMs);
// Lets the replies held under name go.
void release(const std::string& name);

}  // namespace testservice

/*
 * Talks to the analytics service through files in one shared folder. configure writes the rules as
 * JSON to control.json, release creates a marker file for a held reply, and received parses
 * requests.jsonl, one JSON object a line. requests filters that list and waitForRequests polls it.
 * Nothing is cached here: each call reads the log again from its start, so requests from before a
 * configure still count.
 */
#include "tests/service/TestService.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testservice {
namespace {

// An unset variable gives an empty string, which available reports as no service.
std::string folder() {
  const char* dir = std::getenv("LUMERIN_SERVICE_DIR");
  return dir ? dir : "";
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time, so "4142" becomes "AB"; an odd last digit is ignored. std::stoi
  // throws if a pair does not start with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned here: 0xE9 gives the indexes 14 and 9, while a negative char would
  // index before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

std::string Request::header(const std::string& name) const {
  // The first header that matches wins when a name occurs more than once.
  for (const auto& h : headers) {
    if (lower(h.first) == lower(name)) return h.second;
  }
  return "";
}

bool available() { return !folder().empty(); }

std::string privatePath(const std::string& name) { return folder() + "\\" + name; }

void configure(const std::vector<Rule>& rules, bool refuseConnections) {
  Json::Value root(Json::objectValue);
  if (refuseConnections) root["refuse"] = true;
  Json::Value& list = root["rules"] = Json::Value(Json::arrayValue);
  for (const Rule& rule : rules) {
    Json::Value r(Json::objectValue);
    r["prefix"] = rule.prefix;
    Json::Value& replies = r["replies"] = Json::Value(Json::arrayValue);
    for (const Reply& reply : rule.replies) {
      Json::Value v(Json::objectValue);
      v["status"] = reply.status;
      v["body"] = reply.body;
      v["delay_ms"] = reply.delayMs;
      // hold and chunks are written only when set, so a plain reply carries just status, body and
      // delay_ms.
      if (!reply.hold.empty()) v["hold"] = reply.hold;
      if (!reply.chunks.empty()) {
        Json::Value& chunks = v["chunks"] = Json::Value(Json::arrayValue);
        // Hex lets a chunk hold any bytes, even ones that are not valid text in JSON.
        for (const std::string& c : reply.chunks) chunks.append(toHex(c));
      }
      replies.append(v);
    }
    list.append(r);
  }
  Json::StreamWriterBuilder writer;
  // Written aside and renamed, so the service never reads half a file.
  std::string path = folder() + "\\control.json";
  // The temporary stream is closed at the end of this statement, so the content is flushed before
  // the rename.
  std::ofstream(path + ".new", std::ios::binary | std::ios::trunc)
      << Json::writeString(writer, root);
  // On Windows std::rename fails when the target exists, so the old file goes first.
  std::remove(path.c_str());
  std::rename((path + ".new").c_str(), path.c_str());
}

std::vector<Request> received() {
  std::vector<Request> out;
  std::ifstream in(folder() + "\\requests.jsonl", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(line);
    // A line that does not parse, such as one still being written, is skipped; a later call can
    // pick it up once complete.
    if (!Json::parseFromStream(builder, stream, &v, &errors)) continue;
    Request r;
    // The three special entries are told apart by the key they carry, and leave the HTTP fields at
    // their defaults.
    if (v.isMember("handshake_error")) {
      r.handshakeFailed = true;
      out.push_back(r);
      continue;
    }
    if (v.isMember("refused")) {
      r.refused = true;
      out.push_back(r);
      continue;
    }
    if (v.isMember("connection")) {
      r.connectionOnly = true;
      r.serverName = v["connection"].asString();
      r.sni = v["sni"].asString();
      out.push_back(r);
      continue;
    }
    r.method = v["method"].asString();
    r.path = v["path"].asString();
    r.host = v["host"].asString();
    r.userAgent = v["user_agent"].asString();
    r.serverName = v["server_name"].asString();
    for (const Json::Value& h : v["headers"]) r.headers.emplace_back(h[0].asString(), h[1].asString());
    r.body = fromHex(v["body_hex"].asString());
    r.plain = fromHex(v["plain_hex"].asString());
    r.gzip = v["gzip"].asBool();
    r.gzipError = v["gzip_error"].asString();
    out.push_back(r);
  }
  return out;
}

std::vector<Request> requests(const std::string& prefix) {
  std::vector<Request> out;
  for (Request& r : received()) {
    // Compares only the start of the path: "/v1" matches "/v1/events" but not "/v", which is
    // shorter than the prefix.
    if (!r.handshakeFailed && !r.connectionOnly && !r.refused && r.path.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
  }
  return out;
}

bool waitForRequests(const std::string& prefix, size_t count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The log is checked before the clock, so requests already there succeed even with a timeout of
  // 0. count covers the whole log: to wait for one more after two earlier matches, pass 3.
  while (requests(prefix).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void release(const std::string& name) {
  // Creates an empty file whose name ends in the reply's hold value, so name must equal that
  // value.
  std::ofstream(folder() + "\\release-" + name, std::ios::binary);
}

}  // namespace testservice

// Renewing the analytics service's configuration: kept in this process while it lasts,
// taken from the copy cached in the store after a restart, else fetched from "/init/".
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "analytics/BiClock.h"
#include "analytics/BiLogStore.h"
#include "analytics/BiServerConfig.h"
#include "analytics/BiServerConfigRefresh.h"
#include "analytics/HttpsClient.h"
#include "common/Utf8.h"

namespace {

// The condition skips rows whose column is null or empty, so the first integer comes from a row
// that holds a value.
const char kExpireQuery[] =
    "select expire_epoch from server_config where expire_epoch is not null and expire_epoch "
    "is not '';";
const char kCountdownQuery[] =
    "select valid_countdown from server_config where valid_countdown is not null and "
    "valid_countdown is not '';";

// Seconds since 1970 as the configuration counts them: the low 32 bits of the clock.
int32_t now32() { return static_cast<int32_t>(static_cast<uint32_t>(biClockSeconds())); }

// Sums of two 32-bit times are worked in 64 bits and held at the ends of the range, so a
// huge lifetime means "until the clock's end" rather than a time in the past.
int32_t saturate(int64_t value) {
  // The clamp comes before the cast, so the cast cannot wrap: 1,700,000,000 + 2,000,000,000 is
  // held at 2,147,483,647.
  return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, value)));
}

// Where the text being parsed came from. A stored copy keeps the expiry it already had, while a
// fetched one gets a new expiry and is written to the store.
enum class Source { Fetched, Stored };

}  // namespace

std::string hostFromUrl(std::string url) {
  const size_t colon = url.find(':');
  const size_t start = colon == std::string::npos ? 0 : colon + 1;
  const size_t s = url.find_first_not_of('/', start);
  if (s == std::string::npos) return std::string();
  const size_t e = url.find('/', s);
  return url.substr(s, e == std::string::npos ? std::string::npos : e - s);
}

// Picks the configuration in force, then the stored copy, then a fetch. Stored and fetched texts
// pass the same checks. nextRefreshTime is assigned only after all of them have passed, so a
// rejected text may leave other fields changed but does not extend the record's life, and the
// false result ends the flush before those fields are used.
bool BiServerConfig::refresh(BiLogStore* store, std::string environment) {
  // JsonCpp throws on a reply nested too deeply, and any allocation may throw: nothing of
  // that may leave the flush worker's task.
  try {
    staging = environment == "stage";
    if (store == nullptr) return false;
    const int32_t now = now32();

    std::string text;
    Source source = Source::Fetched;
    int32_t storedRefreshTime = 0;
    // A record that already has a renewal time skips the stored copy; once that time is reached,
    // it is renewed from the service.
    if (nextRefreshTime == 0) {
      const int32_t expire = store->_getFirstInteger(kExpireQuery);
      const int64_t left = int64_t(expire) - now;
      if (left >= 1) {
        text = store->getConfig();
        const int32_t countdown = store->_getFirstInteger(kCountdownQuery);
        // The shorter of the two limits wins. With now 1000 and expiry 1600, a countdown of 200
        // gives 1200 and a countdown of 900 gives 1600. A clock set back between runs therefore
        // cannot stretch the lifetime beyond the countdown.
        storedRefreshTime = countdown < left ? saturate(int64_t(now) + countdown) : expire;
        source = Source::Stored;
      }
    }
    if (source == Source::Fetched) {
      if (nextRefreshTime != 0 && now < nextRefreshTime) {
        const int32_t countdown = store->_getFirstInteger(kCountdownQuery);
        const int64_t left = int64_t(nextRefreshTime) - now;
        // The stored countdown is only ever lowered here: with 300 seconds left and 600 stored,
        // 300 is written. A later process then starts from what was left at the last flush.
        if (left < countdown) store->setValidCountdown(static_cast<int32_t>(left));
        return true;
      }
      const int32_t rows = store->_getFirstInteger("select count(*) from bi_logs;");
      const std::string path = "/init/" + std::to_string(rows) + "/";
      const std::string host = staging ? stagingHost() : productionHost();
      // The number of waiting rows travels in the path ("/init/42/") and the environment name is
      // the whole request body.
      text = httpsPostText(Utf8ToWide(host), Utf8ToWide(path), environment.data(),
                           static_cast<uint32_t>(environment.size()));
      // nextRefreshTime is unchanged after a failed exchange, so the next flush tries again.
      if (text.empty()) return false;
    }

    Json::Reader reader;
    Json::Value root;
    if (!reader.parse(text, root)) {
      std::cerr << "Failed to parse server config: " << reader.getFormattedErrorMessages()
                << std::endl;
      return false;
    }

    // JsonCpp's isMember throws on a value that is neither an object nor null, so this check must
    // precede the member tests.
    if (!root.isObject()) return false;
    if (!root.isMember("compress") || !root["compress"].isBool()) return false;
    if (!root.isMember("url")) return false;
    if (!root.isMember("expire_time") || !root["expire_time"].isInt()) return false;
    if (!root.isMember("version") || !root["version"].isInt()) return false;
    // Only presence is required here; the shapes accepted for this member are sorted out further
    // down.
    if (!root.isMember("dev_app_id")) return false;
    if (!root.isMember("package_size") || !root["package_size"].isInt()) return false;
    if (!root.isMember("package_line") || !root["package_line"].isInt()) return false;

    compressUploads = root["compress"].asBool();

    const Json::Value& url = root["url"];
    // A null "url" is accepted and leaves uploadHosts empty, so uploadHostFor falls back to the
    // production host unless staging is on.
    if (!url.isObject() && !url.isNull()) return false;
    uploadHosts.clear();
    std::vector<std::string> names = url.getMemberNames();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const Json::Value& value = url[name];
      if (!value.isString()) return false;
      std::string host = hostFromUrl(value.asString());
      if (host.empty()) return false;
      uploadHosts[name] = host;
    }

    const int32_t lifetime = root["expire_time"].asInt();
    // The clock is read again because the exchange may have taken time; a fetched lifetime counts
    // from here, not from the start of the call.
    const int32_t now2 = now32();
    const int32_t version = root["version"].asInt();

    const Json::Value& devAppIds = root["dev_app_id"];
    // A non-empty object is refused. Null, a plain value or an empty object passes and matches no
    // application.
    if (devAppIds.isObject() && devAppIds.size() > 0) return false;
    if (devAppIds.isArray()) {
      for (const Json::Value& id : devAppIds) {
        // Entries that are not strings are skipped rather than failing the configuration.
        if (id.isString() && id.asString() == ownAppId) {
          staging = true;
          break;
        }
      }
    }
    if (version < 1) staging = true;

    packageSize = root["package_size"].asInt();
    packageLine = root["package_line"].asInt();

    if (source == Source::Stored) {
      // The store is not written on this path, so rereading the cached copy after a restart cannot
      // renew its expiry.
      nextRefreshTime = storedRefreshTime;
    } else {
      nextRefreshTime = saturate(int64_t(now2) + lifetime);
      // The reply is stored as received, because a later process parses and checks it again
      // through getConfig.
      store->setConfig(text);
      store->setValidCountdown(lifetime);
      store->setExpireEpoch(nextRefreshTime);
    }
    return true;
  } catch (...) {
    return false;
  }
}

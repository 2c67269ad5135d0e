#include "analytics/BiServerConfig.h"

#include <windows.h>

#include "common/Utf8.h"

namespace {

// UTF-16 of a UTF-8 text; "" for a text that is not valid UTF-8, rather than a host name
// with replacement characters in it.
std::wstring StrictUtf8ToWide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    int(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  return Utf8ToWide(utf8);
}

}  // namespace

std::string BiServerConfig::productionHost() { return LUMERIN_PRODUCTION_HOST; }

std::string BiServerConfig::stagingHost() { return LUMERIN_STAGING_HOST; }

std::wstring BiServerConfig::uploadHostFor(std::string environment) const {
  try {
    if (staging) return StrictUtf8ToWide(stagingHost());
    const auto it = uploadHosts.find(environment);
    if (it != uploadHosts.end()) return StrictUtf8ToWide(it->second);
    return StrictUtf8ToWide(productionHost());
  } catch (...) {
    return std::wstring();  // no memory for the text
  }
}

std::string BiServerConfig::appId() const { return ownAppId; }

std::wstring logUploadPath() { return L"/log/" L"f/"; }

#include "analytics/HttpsClient.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <new>
#include <utility>

#include "analytics/HttpsClientSeam.h"
#include "common/Owned.h"

namespace https_seam {
SetOption setOption = WinHttpSetOption;
ReadData readData = WinHttpReadData;
}  // namespace https_seam

namespace {

struct WinHttpTraits {
  using Handle = HINTERNET;
  static Handle null() { return nullptr; }
  static void close(Handle h) { WinHttpCloseHandle(h); }
};
using OwnedInternet = Owned<WinHttpTraits>;

const wchar_t kUserAgent[] = L"TelqClient Library Win32";
const DWORD kSecureProtocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 |
                               WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                               WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;

// Set by the library's stop: an exchange back from a blocked call then touches nothing
// more, and no new one begins. Closing the request from the stop would not release the
// call (the close itself blocks while the exchange is under way), so the stop only marks.
std::atomic<bool> aborted{false};

bool live() { return !aborted.load(); }

void reportError(DWORD error) {
  std::cout << "Error " << static_cast<unsigned long>(error) << " has occurred." << std::endl;
}

// Appends the reply chunk by chunk as WinHTTP makes it available. Each chunk lands in a
// zeroed buffer one byte longer than the chunk, and only its text up to a NUL is kept.
void readReply(HINTERNET request, std::string* response) {
  DWORD available = 0;
  do {
    available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) {
      DWORD error = GetLastError();
      std::cout << "Error " << static_cast<unsigned long>(error)
                << " in WinHttpQueryDataAvailable." << std::endl;
      return;
    }
    // The extra byte must not wrap the size to nothing on a 32-bit build.
    std::unique_ptr<char[]> buffer(
        available < MAXDWORD ? new (std::nothrow) char[static_cast<size_t>(available) + 1]()
                             : nullptr);
    if (!buffer) {
      std::cout << "Out of memory on reading https response; trying to allocate "
                << static_cast<unsigned long>(available) << " bytes." << std::endl;
      return;
    }
    DWORD read = 0;
    if (!https_seam::readData(request, buffer.get(), available, &read)) {
      DWORD error = GetLastError();
      std::cout << "Error " << static_cast<unsigned long>(error) << " in WinHttpReadData."
                << std::endl;
    } else {
      const char* begin = buffer.get();
      const char* end = begin + std::min(read, available);
      try {
        response->append(begin, static_cast<size_t>(std::find(begin, end, '\0') - begin));
      } catch (...) {
        return;  // a reply too large to hold ends the reading like a failed allocation
      }
    }
  } while (available > 0);
}

}  // namespace

uint32_t httpsPostRequest(std::wstring host, std::wstring path, const void* body,
                          uint32_t length, std::string* response) {
  DWORD status = 0;
  if (response) response->clear();

  OwnedInternet session(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    reportError(GetLastError());
    return status;
  }
  DWORD protocols = kSecureProtocols;
  if (!https_seam::setOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof(protocols))) {
    // Still worth trying with the system's default protocols.
    std::cout << "can not set TLS 1.1 or TLS 1.2" << std::endl;
  }
  OwnedInternet connection(
      WinHttpConnect(session.get(), host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0));
  if (!connection) {
    reportError(GetLastError());
    return status;
  }
  OwnedInternet request(WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           WINHTTP_FLAG_SECURE));
  if (!request) {
    reportError(GetLastError());
    return status;
  }
  if (!live()) {
    reportError(ERROR_WINHTTP_OPERATION_CANCELLED);
    return status;
  }
  // Announce the length only; the body itself follows with WinHttpWriteData.
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          const_cast<void*>(body), 0, length, 0)) {
    if (live()) reportError(GetLastError());
    return status;
  }
  // Once the library's stop has marked the exchange, nothing more is used or printed: the
  // library may be unloading around this thread.
  if (!live()) return status;
  DWORD written = 0;
  if (!WinHttpWriteData(request.get(), body, length, &written)) {
    if (live()) reportError(GetLastError());
    return status;
  }
  if (!live()) return status;
  if (!WinHttpReceiveResponse(request.get(), nullptr)) {
    if (live()) reportError(GetLastError());
    return status;
  }
  if (!live()) return status;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    status = 0;
  }
  if (!live()) return 0;
  if (response) readReply(request.get(), response);
  return live() ? status : 0;
}

void httpsAbortAll() { aborted.store(true); }

std::string httpsPostText(std::wstring host, std::wstring path, const void* body,
                          uint32_t length) {
  std::string result;
  httpsPostRequest(std::move(host), std::move(path), body, length, &result);
  return result;
}

bool httpsPostSucceeded(std::wstring host, std::wstring path, const void* body,
                        uint32_t length) {
  return httpsPostRequest(std::move(host), std::move(path), body, length, nullptr) == 200;
}

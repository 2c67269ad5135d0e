#include "analytics/HttpsClient.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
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

// The request in flight, so that a stop can mark it: the owner, back from a blocked call,
// then touches nothing more. Closing it from the stop would not release the call here (the
// close itself blocks while the exchange is under way).
SRWLOCK inFlightLock = SRWLOCK_INIT;
HINTERNET inFlight = nullptr;  // under inFlightLock
bool aborted = false;          // under inFlightLock

// Registers request as the one in flight; false (nothing registered) after an abort.
bool enterFlight(HINTERNET request) {
  AcquireSRWLockExclusive(&inFlightLock);
  const bool ok = !aborted;
  if (ok) inFlight = request;
  ReleaseSRWLockExclusive(&inFlightLock);
  return ok;
}

// True when the request is still the caller's to close; false when the stop closed it.
bool leaveFlight(HINTERNET request) {
  AcquireSRWLockExclusive(&inFlightLock);
  const bool mine = inFlight == request;
  if (mine) inFlight = nullptr;
  ReleaseSRWLockExclusive(&inFlightLock);
  return mine;
}

// Keeps the request registered for the scope of one exchange.
class Flight {
 public:
  explicit Flight(OwnedInternet& request) : request_(request), entered_(enterFlight(request.get())) {}
  ~Flight() {
    if (entered_) leaveFlight(request_.get());
  }
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;
  explicit operator bool() const { return entered_; }
  // False once the stop has closed the request: it must not be used again.
  bool live() const {
    AcquireSRWLockShared(&inFlightLock);
    const bool mine = inFlight == request_.get();
    ReleaseSRWLockShared(&inFlightLock);
    return mine;
  }

 private:
  OwnedInternet& request_;
  bool entered_;
};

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
  Flight flight(request);
  if (!flight) {
    reportError(ERROR_WINHTTP_OPERATION_CANCELLED);
    return status;
  }
  // Announce the length only; the body itself follows with WinHttpWriteData.
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          const_cast<void*>(body), 0, length, 0)) {
    if (flight.live()) reportError(GetLastError());
    return status;
  }
  // Once the library's stop has marked the exchange, nothing more is used or printed: the
  // library may be unloading around this thread.
  if (!flight.live()) return status;
  DWORD written = 0;
  if (!WinHttpWriteData(request.get(), body, length, &written)) {
    if (flight.live()) reportError(GetLastError());
    return status;
  }
  if (!flight.live()) return status;
  if (!WinHttpReceiveResponse(request.get(), nullptr)) {
    if (flight.live()) reportError(GetLastError());
    return status;
  }
  if (!flight.live()) return status;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    status = 0;
  }
  if (!flight.live()) return 0;
  if (response) readReply(request.get(), response);
  return flight.live() ? status : 0;
}

void httpsAbortAll() {
  AcquireSRWLockExclusive(&inFlightLock);
  aborted = true;
  inFlight = nullptr;
  ReleaseSRWLockExclusive(&inFlightLock);
}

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

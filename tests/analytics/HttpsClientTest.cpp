#include "analytics/HttpsClient.h"

#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "analytics/HttpsClientSeam.h"
#include "tests/service/TestService.h"

namespace {

using testservice::Reply;
using testservice::Rule;

const std::wstring kHost = L"" LUMERIN_TEST_PRODUCTION_HOST;
const std::wstring kPath = L"/log/f/";

class HttpsClient : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testservice::available()) << "no local service"; }
};

struct StatusCase {
  const char* name;
  int status;
  std::string body;
  bool succeeded;
};

const StatusCase kStatusCases[] = {
    {"ok_with_body", 200, "{\"a\":1}", true},
    {"ok_empty", 200, "", true},
    {"not_found_with_body", 404, "no such page", false},
    {"created", 201, "made", false},
    {"no_content", 204, "", false},
    {"unavailable", 503, "busy", false},
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class HttpsStatus : public HttpsClient, public testing::WithParamInterface<StatusCase> {};

// The status comes back as given; the text of any status is returned; only 200 succeeds.
TEST_P(HttpsStatus, Table) {
  const StatusCase& c = GetParam();
  testservice::configure({Rule{"/", {testservice::reply(c.status, c.body)}}});
  const std::string body = "payload";

  std::string response = "stale";
  EXPECT_EQ(uint32_t(c.status), httpsPostRequest(kHost, kPath, body.data(), body.size(), &response));
  EXPECT_EQ(c.body, response);
  EXPECT_EQ(c.body, httpsPostText(kHost, kPath, body.data(), body.size()));
  EXPECT_EQ(c.succeeded, httpsPostSucceeded(kHost, kPath, body.data(), body.size()));
  EXPECT_EQ(3u, testservice::requests("/log/f/").size());
}

INSTANTIATE_TEST_SUITE_P(Https, HttpsStatus, testing::ValuesIn(kStatusCases),
                         [](const auto& i) { return std::string(i.param.name); });

// What goes on the wire: a POST with our user agent, the body bytes unchanged (NUL and
// high bytes included), its length announced, and no content headers of our own.
TEST_F(HttpsClient, RequestCarriesBodyUnchangedWithoutOwnHeaders) {
  testservice::configure({Rule{"/", {testservice::reply(200, "ok")}}});
  const std::string body("a\0b\x80\xff\n", 6);
  testing::internal::CaptureStdout();
  EXPECT_EQ(200u, httpsPostRequest(kHost, L"/init/37/", body.data(), body.size(), nullptr));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  auto seen = testservice::requests("/");
  ASSERT_EQ(1u, seen.size());
  const auto& r = seen[0];
  EXPECT_EQ("POST", r.method);
  EXPECT_EQ("/init/37/", r.path);
  EXPECT_EQ(LUMERIN_TEST_PRODUCTION_HOST, r.host);
  EXPECT_EQ("TelqClient Library Win32", r.userAgent);
  EXPECT_EQ(body, r.body);
  EXPECT_EQ("6", r.header("Content-Length"));
  EXPECT_EQ("", r.header("Content-Type"));
  EXPECT_EQ("", r.header("Content-Encoding"));
}

TEST_F(HttpsClient, EmptyBodyIsPosted) {
  testservice::configure({Rule{"/", {testservice::reply(200, "fine")}}});
  EXPECT_EQ("fine", httpsPostText(kHost, kPath, "", 0));
  auto seen = testservice::requests("/");
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("", seen[0].body);
}

// A chunk holding a NUL gives only its bytes before the NUL; the next chunk still counts.
TEST_F(HttpsClient, ChunkWithNulIsCutAtTheNul) {
  Reply reply;
  reply.chunks = {std::string("abc\0def", 7), "ghi"};
  testservice::configure({Rule{"/", {reply}}});
  EXPECT_EQ("abcghi", httpsPostText(kHost, kPath, "x", 1));
}

TEST_F(HttpsClient, UnreachableHostGivesErrorLineAndStatusZero) {
  testing::internal::CaptureStdout();
  std::string response = "stale";
  EXPECT_EQ(0u, httpsPostRequest(L"" LUMERIN_TEST_UNREACHABLE_HOST, kPath, "x", 1, &response));
  EXPECT_EQ("", response);
  EXPECT_EQ("", httpsPostText(L"" LUMERIN_TEST_UNREACHABLE_HOST, kPath, "x", 1));
  std::string out = testing::internal::GetCapturedStdout();
  // ERROR_WINHTTP_CANNOT_CONNECT, once per request.
  EXPECT_EQ("Error 12029 has occurred.\nError 12029 has occurred.\n", out);
}

// The certificate is checked the way WinHTTP checks it by default: a server whose chain
// ends in a CA the prefix does not trust gets no request.
TEST_F(HttpsClient, UntrustedServerIsRefused) {
  testservice::configure({Rule{"/", {testservice::reply(200, "should not be read")}}});
  testing::internal::CaptureStdout();
  std::string response;
  EXPECT_EQ(0u, httpsPostRequest(L"" LUMERIN_TEST_UNTRUSTED_HOST, kPath, "secret", 6, &response));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("", response);
  // Windows names the failed chain check ERROR_WINHTTP_SECURE_FAILURE; Wine fails the
  // handshake itself with ERROR_WINHTTP_SECURE_CHANNEL_ERROR.
  EXPECT_TRUE(out == "Error 12175 has occurred.\n" || out == "Error 12157 has occurred.\n")
      << out;
  auto seen = testservice::received();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    EXPECT_TRUE(r.handshakeFailed || r.connectionOnly) << "the service received " << r.path;
    if (r.connectionOnly) {
      EXPECT_EQ("untrusted", r.serverName);
    }
  }
}

}  // namespace

namespace {

BOOL WINAPI RefuseOption(HINTERNET, DWORD, LPVOID, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// The first read fails; later ones are the real ones.
std::atomic<int> readsToFail{0};
BOOL WINAPI FailFirstRead(HINTERNET request, LPVOID buffer, DWORD size, LPDWORD read) {
  if (readsToFail.fetch_sub(1) > 0) {
    SetLastError(ERROR_WINHTTP_CONNECTION_ERROR);
    return FALSE;
  }
  return WinHttpReadData(request, buffer, size, read);
}

// Puts a seam function in for one test.
template <class F>
class Swap {
 public:
  Swap(F& slot, F replacement) : slot_(slot), saved_(slot) { slot_ = replacement; }
  ~Swap() { slot_ = saved_; }

 private:
  F& slot_;
  F saved_;
};

}  // namespace

// A system that refuses the protocols option: one line, and the request is made anyway.
TEST_F(HttpsClient, RefusedProtocolsOptionIsReportedAndTheRequestGoesOn) {
  Swap<https_seam::SetOption> swap(https_seam::setOption, RefuseOption);
  testservice::configure({Rule{"/", {testservice::reply(200, "fine")}}});
  testing::internal::CaptureStdout();
  std::string response;
  const uint32_t status = httpsPostRequest(kHost, kPath, "x", 1, &response);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("can not set TLS 1.1 or TLS 1.2\n", out);
  EXPECT_EQ(200u, status);
  EXPECT_EQ("fine", response);
  EXPECT_EQ(1u, testservice::requests("/log/f/").size());
}

// A read that fails after data was announced is reported, and the reading goes on with the
// next query, which finds the data still there.
TEST_F(HttpsClient, FailedReadIsReportedAndTheReadingGoesOn) {
  Swap<https_seam::ReadData> swap(https_seam::readData, FailFirstRead);
  readsToFail = 1;
  testservice::configure({Rule{"/", {testservice::reply(200, "the reply")}}});
  testing::internal::CaptureStdout();
  std::string response;
  const uint32_t status = httpsPostRequest(kHost, kPath, "x", 1, &response);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("Error " + std::to_string(ERROR_WINHTTP_CONNECTION_ERROR) + " in WinHttpReadData.\n",
            out);
  EXPECT_EQ(200u, status);
  EXPECT_EQ("the reply", response);
}

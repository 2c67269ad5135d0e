// The transport on its own: a stop that has nothing to stop, and the content role when
// no host listens, whose pending wait for a client the stop releases.
#include <gtest/gtest.h>

#include <string>

#include "lesson/CEduEvent.h"
#include "lesson/LinkTexts.h"
#include "lesson/PipeTransport.h"
#include "tests/lesson/HostTestSupport.h"

using host_test::StdoutTap;

namespace {

bool PipeExists(const wchar_t* name) {
  HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_FILE_NOT_FOUND;
  CloseHandle(pipe);
  return true;
}

}  // namespace

TEST(HostTransport, StopWithoutStartSendsOpensAndAwaitsNothing) {
  StdoutTap tap;
  const DWORD start = GetTickCount();
  {
    PipeTransport transport;
    EXPECT_EQ(0, transport.SendToPeer("x", 1));
    EXPECT_EQ(0, transport.SendCheckpoint(1));
  }
  EXPECT_LT(GetTickCount() - start, 100u);
  Sleep(100);
  // The usage record of the checkpoint may print; the transport itself prints nothing.
  const std::string out = tap.text.Text();
  for (const char* line : {"WriteFile", "Error occurred", "Waiting", "CreateFile"}) {
    EXPECT_EQ(std::string::npos, out.find(line)) << out;
  }
}

TEST(HostTransport, ContentRoleWithoutHostFailsToOpenAndStopsInTime) {
  StdoutTap tap;
  auto* transport = new PipeTransport();
  EXPECT_EQ(0, transport->StartClient(nullptr));
  EXPECT_TRUE(tap.text.WaitFor("\nError occurred while connecting to the server: 2", 2000))
      << tap.text.Text();
  ASSERT_TRUE(tap.text.WaitFor("\nWaiting for client connection...", 2000));
  EXPECT_TRUE(PipeExists(link_texts::kContentPipeName)) << "still waiting for a client";

  const size_t before = tap.text.Text().size();
  EXPECT_EQ(0, transport->SendAnswer(1, "a")) << "no connection to the host";
  const DWORD start = GetTickCount();
  delete transport;
  EXPECT_LT(GetTickCount() - start, 2500u);
  // The stop's own connection ended the wait; the thread then found its client gone.
  size_t from = before;
  EXPECT_TRUE(tap.text.WaitFor("\nError occurred while reading from the client: 109", 2000,
                               &from))
      << tap.text.Text();
  EXPECT_FALSE(PipeExists(link_texts::kContentPipeName));
}

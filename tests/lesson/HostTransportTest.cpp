// The transport on its own: a stop that has nothing to stop, and the content role when
// no host listens, whose pending wait for a client the stop releases.
#include <gtest/gtest.h>

#include <string>

#include "common/LibraryThread.h"
#include "lesson/CEduEvent.h"
#include "lesson/LinkTexts.h"
#include "lesson/PipeTransport.h"
#include "tests/lesson/HostTestSupport.h"

using host_test::PipeExists;
using host_test::StdoutTap;

namespace {

// A server end of name that takes no wait: ConnectNamedPipe then tells at once whether a
// client has come. ERROR_PIPE_LISTENING: none yet.
HANDLE NonBlockingServer(const wchar_t* name) {
  return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_NOWAIT, 1, 64, 64,
                          0, nullptr);
}

DWORD ClientState(HANDLE server) {
  return ConnectNamedPipe(server, nullptr) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace

TEST(HostTransport, StopWithoutStartSendsOpensAndAwaitsNothing) {
  StdoutTap tap;
  // Both pipe names exist, so that an open of either would be seen.
  HANDLE hostPipe = NonBlockingServer(link_texts::kHostPipeName);
  HANDLE contentPipe = NonBlockingServer(link_texts::kContentPipeName);
  ASSERT_NE(INVALID_HANDLE_VALUE, hostPipe) << GetLastError();
  ASSERT_NE(INVALID_HANDLE_VALUE, contentPipe) << GetLastError();
  const int threads = library_threads::LiveCount();

  auto* transport = new PipeTransport();
  EXPECT_EQ(0, transport->SendToPeer("x", 1));
  EXPECT_EQ(0, transport->SendCheckpoint(1));
  const DWORD start = GetTickCount();
  delete transport;
  EXPECT_LT(GetTickCount() - start, PipeTransport::kStopWaitMs) << "it waited out the stop";

  EXPECT_EQ(threads, library_threads::LiveCount()) << "no thread was started";
  EXPECT_EQ(DWORD(ERROR_PIPE_LISTENING), ClientState(hostPipe)) << "the host's pipe was opened";
  EXPECT_EQ(DWORD(ERROR_PIPE_LISTENING), ClientState(contentPipe))
      << "the content pipe was opened";
  const std::string out = tap.PrintedSince(0);
  for (const char* line : {"WriteFile", "Error occurred", "Waiting", "CreateFile"}) {
    EXPECT_EQ(std::string::npos, out.find(line)) << out;
  }
  CloseHandle(hostPipe);
  CloseHandle(contentPipe);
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
  // The stop is bounded; this leaves it a wide margin.
  EXPECT_LT(GetTickCount() - start, 2 * PipeTransport::kStopWaitMs);
  // The stop's own connection ended the wait; the thread then found its client gone.
  size_t from = before;
  EXPECT_TRUE(tap.text.WaitFor("\nError occurred while reading from the client: 109", 2000,
                               &from))
      << tap.text.Text();
  EXPECT_FALSE(PipeExists(link_texts::kContentPipeName));
}

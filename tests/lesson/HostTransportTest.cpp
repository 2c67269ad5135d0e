// The transport on its own: a stop that has nothing to stop, and the content role when
// no host listens, whose pending wait for a client the stop releases, or when it is sent
// more than it can read.
#include <gtest/gtest.h>

#include <string>

#include "common/LibraryThread.h"
#include "lesson/CEduEvent.h"
#include "lesson/ILmEvent.h"
#include "lesson/LinkTexts.h"
#include "lesson/PipeTransport.h"
#include "tests/lesson/CommandBytes.h"
#include "tests/lesson/FakeHostPipe.h"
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

// Writes one message to the content side's pipe and reads its acknowledgement: the
// number of bytes read, or -1 when there was none.
int Exchange(HANDLE pipe, const std::string& message) {
  DWORD n = 0;
  if (!WriteFile(pipe, message.data(), DWORD(message.size()), &n, nullptr)) return -1;
  char ack[1024];
  return ReadFile(pipe, ack, sizeof ack, &n, nullptr) ? int(n) : -1;
}

// Keeps a handle to the thread that delivers the first checkpoint: the listening thread.
struct CheckpointThread : ILmEvent {
  void HandleSuspend() override {}
  void HandleResume() override {}
  void HandleExercise(int, const char*, const char*, int, const char*) override {}
  void HandleCheckpoint(int) override {
    if (thread == nullptr) thread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  }
  HANDLE thread = nullptr;
};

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

TEST(HostTransport, ContentRoleSentMoreThanItCanReadStopsListeningAndStillSends) {
  StdoutTap tap;
  FakeHostPipe host;
  ASSERT_TRUE(host.Ready());
  CheckpointThread target;
  CEduEvent dispatcher(&target);
  auto* transport = new PipeTransport();
  ASSERT_EQ(1, transport->StartClient(&dispatcher));

  // The host's end of the content application's pipe.
  HANDLE content = CreateFileW(link_texts::kContentPipeName, GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, content) << GetLastError();
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(content, &mode, nullptr, nullptr);
  EXPECT_EQ(link_texts::kAckLength,
            Exchange(content, command_bytes::Header(103, 1) + command_bytes::IntItem(5)));
  ASSERT_NE(nullptr, target.thread);

  EXPECT_EQ(-1, Exchange(content, std::string(1100, 'x'))) << "no acknowledgement";
  EXPECT_TRUE(tap.text.WaitFor("\nError occurred while reading from the client: 234", 10000))
      << tap.text.Text();
  EXPECT_EQ(DWORD(WAIT_OBJECT_0), WaitForSingleObject(target.thread, 10000))
      << "the listening thread ended";
  CloseHandle(target.thread);
  CloseHandle(content);
  EXPECT_FALSE(PipeExists(link_texts::kContentPipeName)) << "its pipe is closed";

  // The host's pipe stays open on this path.
  EXPECT_EQ(1, transport->SendReady());
  delete transport;
  ASSERT_TRUE(host.Join());
  ASSERT_EQ(2u, host.messages.size());
  EXPECT_EQ(command_bytes::Hex(command_bytes::Header(0, 0)), command_bytes::Hex(host.messages[0]));
  EXPECT_EQ("quit\n", host.messages[1]);
  EXPECT_EQ(1u, tap.text.Count("\nWaiting for client connection...")) << "never listens again";
}

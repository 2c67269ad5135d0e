// The content side's senders over a real pipe: the test plays the host's pipe, the
// transport its content role, and every message that arrives is recorded. (The host's
// four commands also store usage events; the host's protocol tests send those.)

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lesson/CommandBuilder.h"
#include "lesson/ILmEvent.h"
#include "lesson/CEduEvent.h"
#include "lesson/PipeTransport.h"
#include "tests/lesson/CommandBytes.h"

namespace {

struct IgnoringContent : ILmEvent {
  void HandleSuspend() override {}
  void HandleResume() override {}
  void HandleExercise(int, const char*, const char*, int, const char*) override {}
  void HandleCheckpoint(int) override {}
};

// One instance of the host's pipe, serving one client: records each message and
// acknowledges it, until "quit\n" or the client leaves.
class FakeHostPipe {
 public:
  FakeHostPipe() {
    pipe_ = CreateNamedPipeW(L"\\\\.\\Pipe\\MyNamedPipe_Server", PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024,
                             1024, 0, nullptr);
    if (pipe_ != INVALID_HANDLE_VALUE) thread_ = CreateThread(nullptr, 0, Serve, this, 0, nullptr);
  }
  ~FakeHostPipe() {
    Join();
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  bool Ready() const { return thread_ != nullptr; }

  // Ends the serving thread within a bound; a thread still waiting for a client is
  // released by a connection of our own.
  bool Join() {
    if (thread_ == nullptr) return true;
    bool ended = WaitForSingleObject(thread_, 10000) == WAIT_OBJECT_0;
    if (!ended) {
      CancelSynchronousIo(thread_);
      HANDLE self = CreateFileW(L"\\\\.\\Pipe\\MyNamedPipe_Server", GENERIC_READ | GENERIC_WRITE,
                                0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
      if (WaitForSingleObject(thread_, 5000) != WAIT_OBJECT_0) TerminateThread(thread_, 1);
    }
    CloseHandle(thread_);
    thread_ = nullptr;
    return ended;
  }

  std::vector<std::string> messages;

 private:
  static DWORD WINAPI Serve(void* param) {
    auto* self = static_cast<FakeHostPipe*>(param);
    if (!ConnectNamedPipe(self->pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
      return 1;
    for (;;) {
      char buffer[2048];
      DWORD n = 0;
      if (!ReadFile(self->pipe_, buffer, sizeof buffer, &n, nullptr) || n == 0) return 0;
      self->messages.emplace_back(buffer, n);
      static const char ack[] = "Message received successfully";
      DWORD written = 0;
      if (!WriteFile(self->pipe_, ack, sizeof ack, &written, nullptr)) return 2;
      if (self->messages.back() == "quit\n") return 0;
    }
  }

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE thread_ = nullptr;
};

std::string Built(bool built, const MessageWriter& w) {
  return built ? std::string(w.Data(), w.Length()) : std::string("<not built>");
}

TEST(TransportSend, NothingWithoutAPipeToThePeer) {
  PipeTransport transport;
  EXPECT_EQ(0, transport.SendReady());
  EXPECT_EQ(0, transport.SendClose());
  EXPECT_EQ(0, transport.SendAnswer(3, "abc"));
}

TEST(TransportSend, WritesExactlyTheBuiltMessagesAndNothingRefused) {
  FakeHostPipe host;
  ASSERT_TRUE(host.Ready());
  IgnoringContent target;
  CEduEvent dispatcher(&target);
  const std::string text981(981, 'x'), text982(982, 'x');
  {
    PipeTransport transport;
    ASSERT_EQ(1, transport.StartClient(&dispatcher));
    // Refused while connected: nothing reaches the pipe.
    EXPECT_EQ(0, transport.SendAnswer(1, nullptr));
    EXPECT_EQ(0, transport.SendAnswer(1, text982.c_str()));

    EXPECT_EQ(1, transport.SendReady());
    EXPECT_EQ(1, transport.SendClose());
    EXPECT_EQ(1, transport.SendAnswer(3, "abc"));
    EXPECT_EQ(1, transport.SendAnswer(-5, text981.c_str()));
    EXPECT_EQ(1, transport.SendAnswer(0, ""));
  }  // the transport's stop sends "quit\n" to the host
  ASSERT_TRUE(host.Join());

  std::vector<std::string> expected;
  MessageWriter w[5];
  expected.push_back(Built(BuildReady(w[0]), w[0]));
  expected.push_back(Built(BuildClose(w[1]), w[1]));
  expected.push_back(Built(BuildAnswer(w[2], 3, "abc"), w[2]));
  expected.push_back(Built(BuildAnswer(w[3], -5, text981.c_str()), w[3]));
  expected.push_back(Built(BuildAnswer(w[4], 0, ""), w[4]));
  expected.push_back("quit\n");
  ASSERT_EQ(expected.size(), host.messages.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(command_bytes::Hex(expected[i]), command_bytes::Hex(host.messages[i])) << i;
  EXPECT_EQ(1024u, host.messages[3].size());
}

}  // namespace

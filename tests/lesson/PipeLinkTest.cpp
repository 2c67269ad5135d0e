// The link's state owner on its own, over pipes of this test's own names: a send that
// fails on a link that was replaced meanwhile ends only what it wrote to.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lesson/PipeLink.h"

namespace {

// One instance of a pipe that serves one client: reads messages; acknowledges them, or,
// for the first one when told to fail, disconnects once the test says go.
class FakePeer {
 public:
  FakePeer(const std::wstring& name, bool failFirst) : name_(name), failFirst_(failFirst) {
    pipe_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024,
                             1024, 0, nullptr);
    got_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    go_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, Serve, this, 0, nullptr);
  }
  ~FakePeer() {
    SetEvent(go_);
    DisconnectNamedPipe(pipe_);
    WaitForSingleObject(thread_, 5000);
    for (HANDLE h : {thread_, go_, got_, pipe_}) CloseHandle(h);
  }
  const wchar_t* name() const { return name_.c_str(); }
  bool WaitGot() { return WaitForSingleObject(got_, 10000) == WAIT_OBJECT_0; }
  void Go() { SetEvent(go_); }
  std::vector<std::string> messages;  // read by the test once the sends have returned

 private:
  static DWORD WINAPI Serve(void* p) {
    FakePeer* self = static_cast<FakePeer*>(p);
    if (!ConnectNamedPipe(self->pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
      return 1;
    for (bool first = true;; first = false) {
      char buffer[1024];
      DWORD n = 0;
      if (!ReadFile(self->pipe_, buffer, sizeof buffer, &n, nullptr)) return 0;
      self->messages.emplace_back(buffer, n);
      SetEvent(self->got_);
      if (first && self->failFirst_) {
        WaitForSingleObject(self->go_, 10000);
        DisconnectNamedPipe(self->pipe_);
        return 0;
      }
      static const char ack[] = "Message received successfully";
      if (!WriteFile(self->pipe_, ack, sizeof ack, &n, nullptr)) return 0;
    }
  }

  std::wstring name_;
  bool failFirst_;
  HANDLE pipe_, got_, go_, thread_;
};

std::wstring TestPipeName(const char* what) {
  return L"\\\\.\\pipe\\lumerin_link_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::wstring(what, what + strlen(what));
}

struct Sending {
  PipeLink* link;
  int result = -1;
};

DWORD WINAPI SendOne(void* p) {
  Sending* s = static_cast<Sending*>(p);
  s->result = s->link->WriteAndAwaitAck("one", 3);
  return 0;
}

}  // namespace

TEST(PipeLinkOwner, AFailingSendLetsGoOnlyOfTheHandleItWroteTo) {
  PipeLink link(false, nullptr, nullptr);
  FakePeer old(TestPipeName("old"), true);
  FakePeer replacement(TestPipeName("new"), false);
  ASSERT_TRUE(link.OpenPeer(old.name()));

  Sending sending{&link};
  HANDLE thread = CreateThread(nullptr, 0, SendOne, &sending, 0, nullptr);
  ASSERT_TRUE(old.WaitGot());
  // The link is replaced while that send still waits for its acknowledgement.
  ASSERT_TRUE(link.OpenPeer(replacement.name()));
  old.Go();
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  CloseHandle(thread);
  EXPECT_EQ(1, sending.result) << "a failed acknowledgement still counts as sent";

  EXPECT_TRUE(link.ConnectedToPeer()) << "the failing send closed the newer link";
  EXPECT_EQ(1, link.WriteAndAwaitAck("two", 3));
  ASSERT_EQ(1u, replacement.messages.size());
  EXPECT_EQ("two", replacement.messages[0]);
}

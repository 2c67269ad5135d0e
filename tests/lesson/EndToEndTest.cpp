// The whole road of a lesson between two processes: this test is the host program, and
// the content applications are child processes (tests/peers/ContentPeer), both sides
// using the DLL. Each test runs in a process of its own, so RunServer starts afresh.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "KestruneLumerin.h"
#include "tests/peers/ContentEventLog.h"
#include "tests/peers/ContentPeerProcess.h"

namespace {

ContentEventLog host;

void __cdecl OnStatus(int connected) { host.Add("status|" + std::to_string(connected)); }
void __cdecl OnReady() { host.Add("ready"); }
void __cdecl OnClose() { host.Add("close"); }
void __cdecl OnAnswer(int value, const char* text) {
  host.Add("answer|" + std::to_string(value) + "|" + text);
}

void RunHost() {
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_RegisterOnReady(OnReady);
  IKestruneLumerin_RegisterOnClose(OnClose);
  IKestruneLumerin_RegisterOnReceiveAnswer(OnAnswer);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  EXPECT_EQ(1, host.Count("status|0")) << "reported before RunServer returns";
  EXPECT_TRUE(WaitForHostPipe(5000));
}

// A new createSDK and connect in the content application, as the host's linkNumber-th
// link, with its callbacks registered for the user text tag.
::testing::AssertionResult CreateAndConnect(ContentPeerProcess& content, const std::string& tag,
                                            int linkNumber) {
  const int connected = content.log.Count("connect|1");
  if (!content.Command("create") || !content.Command("register|" + tag) ||
      !content.Command("connect|11", 15000))
    return ::testing::AssertionFailure() << "content did not answer:\n" << content.Output();
  if (content.log.Count("connect|1") != connected + 1)
    return ::testing::AssertionFailure() << "connect failed:\n" << content.Output();
  if (!host.WaitFor("status|1", 5000, linkNumber) || !host.WaitFor("ready", 5000, linkNumber))
    return ::testing::AssertionFailure() << "host saw no link:\n" << host.Dump();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StartContent(ContentPeerProcess& content, const std::string& tag,
                                        int linkNumber) {
  std::string error;
  if (!content.Start(L"ContentPeer.exe", &error)) return ::testing::AssertionFailure() << error;
  return CreateAndConnect(content, tag, linkNumber);
}

// Closes the content side's link and waits until the host listens again.
::testing::AssertionResult CloseContent(ContentPeerProcess& content, int linkNumber) {
  if (!content.Command("close")) return ::testing::AssertionFailure() << "close hung";
  if (host.Count("close") != linkNumber)
    return ::testing::AssertionFailure() << "the close callback runs before the ack:\n"
                                         << host.Dump();
  if (!host.WaitFor("status|0", 5000, linkNumber + 1) || !WaitForHostPipe(5000))
    return ::testing::AssertionFailure() << "host did not restart:\n" << host.Dump();
  return ::testing::AssertionSuccess();
}

void ExpectExit(ContentPeerProcess& content) {
  DWORD code = 99;
  ASSERT_TRUE(content.Command("exit|0"));
  ASSERT_TRUE(content.WaitExit(10000, &code)) << content.Output();
  EXPECT_EQ(0u, code);
}

}  // namespace

TEST(EndToEnd, ExerciseAnswerAndCloseTravelBetweenTheTwoProcesses) {
  RunHost();
  IKestruneLumerin_OnCheckPoint(4);
  ContentPeerProcess content;
  ASSERT_TRUE(StartContent(content, "learner", 1));
  const int checkpoint = content.log.IndexOf("checkpoint|learner|4");
  EXPECT_NE(-1, checkpoint) << content.log.Dump();
  EXPECT_LT(checkpoint, content.log.IndexOf("connect|1")) << "before connect returned";

  // Each command returns after the content application's callback has run; its report
  // reaches this test through the child's output, hence the short waits.
  IKestruneLumerin_OnExercise(7, "alpha", "beta gamma", -9, "");
  EXPECT_TRUE(content.log.WaitFor("exercise|learner|7|alpha|beta gamma|-9|", 2000))
      << content.log.Dump();
  IKestruneLumerin_OnSuspend();
  EXPECT_TRUE(content.log.WaitFor("suspend|learner", 2000));
  IKestruneLumerin_OnResume();
  EXPECT_TRUE(content.log.WaitFor("resume|learner", 2000, 2)) << "initial and host's resume";

  ASSERT_TRUE(content.Command("answer|42|Paris"));
  EXPECT_EQ(1, host.Count("answer|42|Paris")) << host.Dump();
  ASSERT_TRUE(CloseContent(content, 1));
  ExpectExit(content);
}

TEST(EndToEnd, AfterACloseTheHostLinksWithANewCreateSdkAndWithANewProcess) {
  RunHost();
  {
    ContentPeerProcess content;
    ASSERT_TRUE(StartContent(content, "first", 1));
    ASSERT_TRUE(CloseContent(content, 1));

    // Same process, new createSDK and connect: linked again, without an initial resume.
    ASSERT_TRUE(CreateAndConnect(content, "second", 2));
    IKestruneLumerin_OnExercise(1, "a", "b", 2, "c");
    EXPECT_TRUE(content.log.WaitFor("exercise|second|1|a|b|2|c", 2000)) << content.log.Dump();
    ASSERT_TRUE(CloseContent(content, 2));
    EXPECT_EQ(1, content.log.Count("resume|first"));
    EXPECT_EQ(0, content.log.Count("resume|second"));
    ExpectExit(content);
  }

  ContentPeerProcess next;
  ASSERT_TRUE(StartContent(next, "third", 3));
  IKestruneLumerin_OnCheckPoint(9);
  EXPECT_TRUE(next.log.WaitFor("checkpoint|third|9", 2000)) << next.log.Dump();
  ASSERT_TRUE(next.Command("answer|5|again"));
  EXPECT_EQ(1, host.Count("answer|5|again")) << host.Dump();
  ASSERT_TRUE(CloseContent(next, 3));
  ExpectExit(next);
}

// The content side's senders over a real pipe: the test plays the host's pipe, the
// transport its content role, and every message that arrives is recorded. What the
// transport adds to the builders (whose exact bytes the codec tests pin): which command
// each sender sends with which values, one whole message per send, nothing for a refused
// one, and a send that ends with the acknowledgement, whatever it says. (The host's four
// commands also store usage events; the host's protocol tests send those.)

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lesson/CEduEvent.h"
#include "lesson/ILmEvent.h"
#include "lesson/PipeTransport.h"
#include "tests/lesson/CommandBytes.h"
#include "tests/lesson/FakeHostPipe.h"
#include "tests/lesson/HostTestSupport.h"

using namespace command_bytes;

namespace {

struct IgnoringContent : ILmEvent {
  void HandleSuspend() override {}
  void HandleResume() override {}
  void HandleExercise(int, const char*, const char*, int, const char*) override {}
  void HandleCheckpoint(int) override {}
};

std::string Answer(int value, const std::string& text) {
  return Header(2, 2) + IntItem(value) + TextItem(text);
}

TEST(TransportSend, NothingWithoutAPipeToThePeer) {
  PipeTransport transport;
  EXPECT_EQ(0, transport.SendReady());
  EXPECT_EQ(0, transport.SendClose());
  EXPECT_EQ(0, transport.SendAnswer(3, "abc"));
}

TEST(TransportSend, EachSenderWritesItsCommandAsOneMessageAndNothingRefused) {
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

  const std::vector<std::string> expected = {
      Header(0, 0), Header(1, 0), Answer(3, "abc"), Answer(-5, text981), Answer(0, ""), "quit\n",
  };
  ASSERT_EQ(expected.size(), host.messages.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(Hex(expected[i]), Hex(host.messages[i])) << i;
  EXPECT_EQ(1024u, host.messages[3].size()) << "the largest message travels whole";
}

// The send needs at least one byte back and does not look at them; an empty answer is a
// failed acknowledgement, which ends the link to the peer.
struct AckCase {
  const char* name;
  std::string ack;
  bool linkStays;
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

class TransportAck : public testing::TestWithParam<AckCase> {};

TEST_P(TransportAck, AnyBytesEndTheSendAndNoneEndTheLink) {
  const AckCase& c = GetParam();
  host_test::StdoutTap tap;
  FakeHostPipe host(c.ack);
  ASSERT_TRUE(host.Ready());
  IgnoringContent target;
  CEduEvent dispatcher(&target);
  {
    PipeTransport transport;
    ASSERT_EQ(1, transport.StartClient(&dispatcher));
    EXPECT_EQ(1, transport.SendReady()) << "a send that wrote returns 1 either way";
    const bool failed =
        tap.PrintedSince(0).find("\nError occurred while reading from the server: ") !=
        std::string::npos;
    EXPECT_EQ(!c.linkStays, failed) << tap.text.Text();
    EXPECT_EQ(c.linkStays ? 1 : 0, transport.SendClose());
  }
  ASSERT_TRUE(host.Join());
  const std::vector<std::string> expected =
      c.linkStays ? std::vector<std::string>{Header(0, 0), Header(1, 0), "quit\n"}
                  : std::vector<std::string>{Header(0, 0)};
  ASSERT_EQ(expected.size(), host.messages.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(Hex(expected[i]), Hex(host.messages[i])) << i;
}

const AckCase kAckCases[] = {
    {"system_text", std::string("Message received successfully", 30), true},
    {"one_other_byte", "?", true},
    {"no_bytes", "", false},
};

INSTANTIATE_TEST_SUITE_P(TransportSend, TransportAck, testing::ValuesIn(kAckCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

// Both dispatchers over one table of received bytes: what each side calls on its target,
// and what the host prints.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lesson/CEduEvent.h"
#include "lesson/CLmCommand.h"
#include "lesson/CommandBuilder.h"
#include "tests/lesson/CommandBytes.h"

using namespace command_bytes;

namespace {

// Writes each call down as one string, so a test can check which handler ran, in what order and
// with which arguments. Text goes in brackets to keep an empty one visible: a call with -1 and no
// text becomes "Answer -1 []".
struct RecordingHost : ILmCommand {
  std::vector<std::string> calls;
  void HandleReady() override { calls.push_back("Ready"); }
  void HandleClose() override { calls.push_back("Close"); }
  void HandleAnswer(int value, const char* text) override {
    calls.push_back("Answer " + std::to_string(value) + " [" + text + "]");
  }
  void HandleConnectionStatus(int connected) override {
    calls.push_back("Status " + std::to_string(connected));
  }
};

// The content side's counterpart of RecordingHost. The texts are copied into the recorded string
// during the call, so a later check doesn't depend on the dispatcher's pointers staying valid.
struct RecordingContent : ILmEvent {
  std::vector<std::string> calls;
  void HandleSuspend() override { calls.push_back("Suspend"); }
  void HandleResume() override { calls.push_back("Resume"); }
  void HandleExercise(int a, const char* s1, const char* s2, int b, const char* s3) override {
    calls.push_back("Exercise " + std::to_string(a) + " [" + s1 + "] [" + s2 + "] " +
                    std::to_string(b) + " [" + s3 + "]");
  }
  void HandleCheckpoint(int value) override {
    calls.push_back("Checkpoint " + std::to_string(value));
  }
};

// Runs one of the argument-free builders and copies its bytes out before the writer goes away. The
// length is passed explicitly because the integer fields contain zero bytes, which would end a
// plain C string early.
std::string Built(bool (*build)(MessageWriter&)) {
  MessageWriter w;
  build(w);
  return std::string(w.Data(), w.Length());
}

// This and kLongText must stay above kCases: objects in one source file are initialized in order
// of definition, and the table's rows copy both.
const std::string kAbc = TextItem("abc");
// One byte over the 1023 limit. The row using it expects "[]", so an over-long text is dropped
// whole rather than cut to fit.
const std::string kLongText(1024, 'L');

// One message with the outcome expected on both sides. Each row runs through both dispatchers, so
// a command meant for one side also proves that the other stays silent.
struct DispatchCase {
  const char* name;
  std::string bytes;
  const char* host;     // the host's call, "" for none
  const char* content;  // the content side's call, "" for none
  bool hostPrints;      // the host prints its two header lines
};

// Two kinds of damage are kept apart. A broken structure rejects the whole message: in
// last_item_past_end the second item claims 10 bytes but only 3 follow, so even the valid 3 before
// it is not delivered. A wrong type or size affects just its own argument: answer_string_at_0
// still delivers "abc" beside -1. Number limits what is read, so number_below_items, with Number 1
// and two items, gives "Answer 3 []".
const DispatchCase kCases[] = {
    // Well-formed commands reach only the side that handles their id.
    {"ready", Built(BuildReady), "Ready", "", true},
    {"close", Built(BuildClose), "Close", "", true},
    {"answer", Header(2, 2) + IntItem(3) + kAbc, "Answer 3 [abc]", "", true},
    {"suspend", Built(BuildSuspend), "", "Suspend", true},
    {"resume", Built(BuildResume), "", "Resume", true},
    {"checkpoint", Header(103, 1) + IntItem(7), "", "Checkpoint 7", true},
    {"exercise",
     Header(102, 5) + IntItem(1) + TextItem("one") + TextItem("two") + IntItem(-2) +
         TextItem("three"),
     "", "Exercise 1 [one] [two] -2 [three]", true},
    {"unknown_id", Header(55, 0), "", "", true},

    // Not commands: nothing printed, nothing called.
    {"empty", "", "", "", false},
    {"greeting", "kestrune", "", "", false},
    {"quit", "quit\n", "", "", false},
    {"magic_only", "COMMAND", "", "", false},
    {"header_22_bytes", Header(0, 0).substr(0, 22), "", "", false},
    {"wrong_magic", Header(0, 0, 0, 0, "COMMANX"), "", "", false},
    {"negative_number", Header(0, -1), "", "", false},
    {"item_header_missing", Header(103, 1), "", "", false},
    {"item_header_cut", Header(103, 1) + IntItem(7).substr(0, 7), "", "", false},
    {"last_item_past_end", Header(2, 2) + IntItem(3) + Item(5, 10, "abc"), "", "", false},
    {"negative_item_length", Header(2, 1) + Item(5, -1, "abc"), "", "", false},

    // Missing, mistyped and over-long items keep -1 and the empty text.
    {"answer_without_items", Header(2, 0), "Answer -1 []", "", true},
    {"answer_string_at_0", Header(2, 2) + TextItem("9") + kAbc, "Answer -1 [abc]", "", true},
    {"answer_type_7_at_0", Header(2, 2) + Item(7, 4, Int32(3)) + kAbc, "Answer -1 [abc]", "",
     true},
    {"answer_integer_length_2", Header(2, 2) + Item(1, 2, std::string("\x03\x00", 2)) + kAbc,
     "Answer -1 [abc]", "", true},
    {"answer_integer_length_8", Header(2, 2) + Item(1, 8, Int32(3) + Int32(0)) + kAbc,
     "Answer -1 [abc]", "", true},
    {"answer_integer_at_1", Header(2, 2) + IntItem(3) + IntItem(4), "Answer 3 []", "", true},
    {"answer_extra_items", Header(2, 3) + IntItem(3) + kAbc + TextItem("x"), "Answer 3 [abc]",
     "", true},
    {"number_below_items", Header(2, 1) + IntItem(3) + kAbc, "Answer 3 []", "", true},
    {"trailing_bytes", Header(103, 1) + IntItem(7) + "junk", "", "Checkpoint 7", true},
    {"checkpoint_without_items", Header(103, 0), "", "Checkpoint -1", true},
    {"checkpoint_length_8", Header(103, 1) + Item(1, 8, Int32(7) + Int32(0)), "",
     "Checkpoint -1", true},
    {"exercise_first_two_items", Header(102, 2) + IntItem(5) + TextItem("s1"), "",
     "Exercise 5 [s1] [] -1 []", true},
    {"exercise_mistyped",
     Header(102, 5) + TextItem("a") + IntItem(1) + Item(7, 1, "x") + Item(1, 2, "bb") +
         TextItem("s3"),
     "", "Exercise -1 [] [] -1 [s3]", true},
    {"text_over_1023_bytes", Header(102, 2) + IntItem(5) + TextItem(kLongText), "",
     "Exercise 5 [] [] -1 []", true},

    // The header's Length moves values: the checkpoint is read from offsets 35 to 38.
    {"header_length_4", Header(103, 1, 0, 4) + IntItem(7) + Int32(9), "", "Checkpoint 9", true},
    {"header_length_4_value_cut", Header(103, 1, 0, 4) + IntItem(7) + Int32(9).substr(0, 3), "",
     "Checkpoint -1", true},
};

// Joins the calls with "; " so that one comparison covers count, order and arguments. No calls
// give "", which is how the table writes "none".
std::string Joined(const std::vector<std::string>& calls) {
  std::string out;
  for (const auto& c : calls) out += (out.empty() ? "" : "; ") + c;
  return out;
}

// The header field at offset, read straight from the test's bytes.
std::string Field(const std::string& bytes, int offset) {
  // Unsigned bytes keep values from 0x80 up from being sign-extended and spilling into the higher
  // bytes.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  // Little-endian, lowest byte first. The top byte is widened to unsigned before its shift so that
  // it can't overflow a signed int: FD FF FF FF becomes 0xFFFFFFFD, which converts to -3.
  return std::to_string(std::int32_t(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24));
}

// GoogleTest finds this by argument-dependent lookup and shows the case name in failure messages
// instead of dumping the struct's raw bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// Needs no fixture state: each test builds its own target and dispatcher, so no recorded call
// carries over between rows.
class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, HostSide) {
  const DispatchCase& c = GetParam();
  RecordingHost target;
  CLmCommand dispatcher(&target);
  testing::internal::CaptureStdout();
  // Called through IEvent to exercise the virtual entry point. The size goes along separately
  // since the bytes may hold zeros or be empty.
  static_cast<IEvent&>(dispatcher).OnMessage(c.bytes.data(), int(c.bytes.size()));
  // Ends the capture before the checks below; GoogleTest allows only one stdout capture at a time.
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(c.host, Joined(target.calls));
  std::string expected;
  // The flag also guards Field, which doesn't check bounds: it reads up to offset 22, and rejected
  // rows such as "quit" are shorter than that 23-byte header.
  if (c.hostPrints) {
    expected = "ID: " + Field(c.bytes, 7) + " Number: " + Field(c.bytes, 11) + "\nType: " +
               Field(c.bytes, 15) + " Length: " + Field(c.bytes, 19) + "\n";
  }
  EXPECT_EQ(expected, printed);
}

TEST_P(Dispatch, ContentSide) {
  const DispatchCase& c = GetParam();
  RecordingContent target;
  CEduEvent dispatcher(&target);
  testing::internal::CaptureStdout();
  static_cast<IEvent&>(dispatcher).OnMessage(c.bytes.data(), int(c.bytes.size()));
  // Holds for every row, including those for which the host prints its header lines.
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(c.content, Joined(target.calls));
}

// The row name becomes the last part of the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codec, Dispatch, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Uses four different header values, so two swapped fields would show in the output. The table's
// rows mostly have 0 for Type and Length. The negative Length checks that it is printed as signed.
TEST(DispatchHeaderLines, NameTheHeaderFields) {
  RecordingHost target;
  CLmCommand dispatcher(&target);
  const std::string bytes = Header(101, 2, 6, -3) + IntItem(1) + IntItem(2);
  testing::internal::CaptureStdout();
  dispatcher.OnMessage(bytes.data(), int(bytes.size()));
  EXPECT_EQ("ID: 101 Number: 2\nType: 6 Length: -3\n", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(target.calls.empty());
}

TEST(Forwarding, ReachesTheTargetOrNothing) {
  RecordingHost host;
  CLmCommand command(&host);
  // The dispatcher is itself an ILmCommand, so it can be called directly, without a message.
  // Calling in an order unlike the declaration order shows that each call reaches its own handler.
  ILmCommand& asHost = command;
  asHost.HandleConnectionStatus(1);
  asHost.HandleAnswer(2, "t");
  asHost.HandleReady();
  asHost.HandleClose();
  EXPECT_EQ("Status 1; Answer 2 [t]; Ready; Close", Joined(host.calls));
  EXPECT_EQ(&host, command.Target());

  RecordingContent content;
  CEduEvent event(&content);
  ILmEvent& asContent = event;
  asContent.HandleCheckpoint(4);
  asContent.HandleExercise(1, "a", "b", 2, "c");
  asContent.HandleSuspend();
  asContent.HandleResume();
  EXPECT_EQ("Checkpoint 4; Exercise 1 [a] [b] 2 [c]; Suspend; Resume", Joined(content.calls));

  // Null targets: the whole dispatch completes without a call.
  CLmCommand noHost(nullptr);
  CEduEvent noContent(nullptr);
  // Both messages are well formed and carry an id their side handles; a rejected one would end
  // before the null target mattered.
  const std::string answer = Header(2, 2) + IntItem(3) + kAbc;
  const std::string checkpoint = Header(103, 1) + IntItem(7);
  // Keeps the host's header lines out of the test output. The captured text is discarded, as the
  // point is only that the calls return.
  testing::internal::CaptureStdout();
  noHost.OnMessage(answer.data(), int(answer.size()));
  noHost.HandleConnectionStatus(0);
  testing::internal::GetCapturedStdout();
  noContent.OnMessage(checkpoint.data(), int(checkpoint.size()));
  noContent.HandleResume();
}

}  // namespace

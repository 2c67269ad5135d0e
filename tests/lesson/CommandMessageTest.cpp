// Building and reading "COMMAND" messages: exact bytes, size limits, texts and the item
// reader.

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lesson/CommandBuilder.h"
#include "lesson/CommandMessage.h"
#include "lesson/MessageWriter.h"
#include "tests/lesson/CommandBytes.h"

using namespace command_bytes;

namespace {

// The length is passed explicitly because messages contain NUL bytes, which would end a plain C
// string early.
std::string Bytes(const MessageWriter& w) { return std::string(w.Data(), w.Length()); }

// One message and its full expected bytes, spelled as Hex prints them: lowercase pairs separated
// by single spaces.
struct ExactCase {
  const char* name;
  std::function<bool(MessageWriter&)> build;
  const char* hex;
};

// Each expected string starts with the 7-byte magic, then id, item count, type and length as
// 4-byte little-endian integers. Items follow as type, length and value. In checkpoint_7 the id 67
// is hexadecimal for 103, the count is 1, and the item has type 1, length 4 and value 7.
const ExactCase kExactCases[] = {
    {"ready", [](MessageWriter& w) { return BuildReady(w); },
     "43 4f 4d 4d 41 4e 44 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"checkpoint_7", [](MessageWriter& w) { return BuildCheckpoint(w, 7); },
     "43 4f 4d 4d 41 4e 44 67 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 "
     "01 00 00 00 04 00 00 00 07 00 00 00"},
    {"answer_3_abc", [](MessageWriter& w) { return BuildAnswer(w, 3, "abc"); },
     "43 4f 4d 4d 41 4e 44 02 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 "
     "01 00 00 00 04 00 00 00 03 00 00 00 05 00 00 00 03 00 00 00 61 62 63"},
    // Negative values travel as two's complement, little-endian.
    {"checkpoint_negative", [](MessageWriter& w) { return BuildCheckpoint(w, -2); },
     "43 4f 4d 4d 41 4e 44 67 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 "
     "01 00 00 00 04 00 00 00 fe ff ff ff"},
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class ExactBytes : public testing::TestWithParam<ExactCase> {};

TEST_P(ExactBytes, MatchTheWireFormat) {
  MessageWriter w;
  ASSERT_TRUE(GetParam().build(w));
  EXPECT_EQ(GetParam().hex, Hex(Bytes(w)));
}

INSTANTIATE_TEST_SUITE_P(Codec, ExactBytes, testing::ValuesIn(kExactCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Sizes add up from 23 bytes of header, 12 for an integer item and 8 plus the text for a text
// item. The exercise has two integers and three texts, so 23 + 24 + 24 = 71, plus the 6 characters
// of "ab", "cde" and "f". Parsing the result confirms that the reader sees the same id and count.
TEST(CommandBuild, EveryCommandHasItsIdItemsAndSize) {
  struct {
    std::function<bool(MessageWriter&)> build;
    int id, number, size;
  } cases[] = {
      {BuildReady, 0, 0, 23},
      {BuildClose, 1, 0, 23},
      {[](MessageWriter& w) { return BuildAnswer(w, 1, "hello"); }, 2, 2, 43 + 5},
      {BuildSuspend, 100, 0, 23},
      {BuildResume, 101, 0, 23},
      {[](MessageWriter& w) { return BuildExercise(w, 1, "ab", "cde", 2, "f"); }, 102, 5,
       71 + 6},
      {[](MessageWriter& w) { return BuildCheckpoint(w, 9); }, 103, 1, 35},
  };
  for (auto& c : cases) {
    MessageWriter w;
    ASSERT_TRUE(c.build(w)) << c.id;
    EXPECT_EQ(c.size, w.Length()) << c.id;
    CommandMessage m;
    ASSERT_TRUE(m.Parse(w.Data(), w.Length()).IsValid()) << c.id;
    EXPECT_EQ(c.id, m.Id());
    EXPECT_EQ(c.number, m.Number());
    // The builders leave the header's type and length at zero; a nonzero length would shift where
    // the reader looks for values.
    EXPECT_EQ(0, m.Type());
    EXPECT_EQ(0, m.Length());
  }
}

// The 1024-byte buffer leaves 1024 - 43 = 981 bytes for an answer's text and 1024 - 71 = 953 for
// an exercise's three texts together. How the 953 are divided does not matter: 400 + 300 + 253
// fits just as 0 + 953 + 0 does.
TEST(CommandBuild, LargestTextsFillExactlyOneBuffer) {
  struct {
    const char* name;
    int s1, s2, s3;  // text lengths; s1 alone is the answer's text when s2 < 0
    bool fits;
  } cases[] = {
      {"answer_981", 981, -1, -1, true},   {"answer_982", 982, -1, -1, false},
      {"exercise_953", 400, 300, 253, true}, {"exercise_954", 400, 300, 254, false},
      {"exercise_one_text_953", 0, 953, 0, true}, {"exercise_one_text_954", 954, 0, 0, false},
      {"answer_huge", 100000, -1, -1, false},
  };
  for (auto& c : cases) {
    // A length of -1 marks an unused text and must become 0 here, since std::string would take it
    // as an enormous count.
    const std::string t1(c.s1, 'x'), t2(c.s2 < 0 ? 0 : c.s2, 'y'), t3(c.s3 < 0 ? 0 : c.s3, 'z');
    MessageWriter w;
    const bool built = c.s2 < 0 ? BuildAnswer(w, 5, t1.c_str())
                                : BuildExercise(w, 1, t1.c_str(), t2.c_str(), 2, t3.c_str());
    EXPECT_EQ(c.fits, built) << c.name;
    if (c.fits) {
      EXPECT_EQ(1024, w.Length()) << c.name;
    }
  }
}

// A null text is refused before anything is appended, even when it is the last argument and valid
// items come before it. That is why one writer can serve all four attempts and still be empty at
// the end.
TEST(CommandBuild, NullTextBuildsNothing) {
  MessageWriter w;
  EXPECT_FALSE(BuildAnswer(w, 1, nullptr));
  EXPECT_FALSE(BuildExercise(w, 1, nullptr, "b", 2, "c"));
  EXPECT_FALSE(BuildExercise(w, 1, "a", nullptr, 2, "c"));
  EXPECT_FALSE(BuildExercise(w, 1, "a", "b", 2, nullptr));
  EXPECT_EQ(0, w.Length());
}

TEST(CommandBuild, EmptyTextIsAnItemOfLengthZero) {
  MessageWriter w;
  ASSERT_TRUE(BuildAnswer(w, 4, ""));
  EXPECT_EQ(Header(2, 2) + IntItem(4) + TextItem(""), Bytes(w));
}

// The text mixes a UTF-8 pair, a lone high byte and control characters, so it is not valid UTF-8
// as a whole. Any conversion or validation on the way would change the bytes.
TEST(CommandBuild, TextBytesTravelUnconverted) {
  const char text[] = "\xc3\xa9t\xe9\x01\x7f";
  MessageWriter w;
  ASSERT_TRUE(BuildAnswer(w, 0, text));
  EXPECT_EQ(Header(2, 2) + IntItem(0) + TextItem(text), Bytes(w));
}

TEST(MessageWriterTest, AppendStringRefusesWithoutWriting) {
  MessageWriter w;
  EXPECT_FALSE(w.AppendString(5, 3, nullptr));
  EXPECT_FALSE(w.AppendString(5, 2, "abc"));  // length is not the text's byte count
  EXPECT_FALSE(w.AppendString(5, 4, "abc"));
  EXPECT_FALSE(w.AppendString(5, -1, "abc"));
  EXPECT_EQ(0, w.Length());

  // Leaves room for one item with 3 bytes of text: 1013 of filler + 8 + 3 = 1024. Four characters
  // would need 1025, and that refusal must leave the length as it was, with no item header left
  // behind.
  const std::string filler(1024 - 8 - 3, 'f');
  ASSERT_TRUE(w.AppendBytes(filler.data(), int(filler.size())));
  EXPECT_FALSE(w.AppendString(5, 4, "abcd"));  // one byte too many
  EXPECT_EQ(int(filler.size()), w.Length());
  EXPECT_TRUE(w.AppendString(5, 3, "abc"));
  EXPECT_EQ(1024, w.Length());
  // A full buffer takes nothing more, not even a pair of zeros.
  EXPECT_FALSE(w.AppendPair(0, 0));
  EXPECT_EQ(1024, w.Length());
}

TEST(ItemValue, CopiesBoundsAndZeroes) {
  const std::string bytes = Header(2, 3) + IntItem(0x01020304) + TextItem("") + TextItem("hello");
  CommandMessage m;
  ASSERT_TRUE(m.Parse(bytes.data(), int(bytes.size())).IsValid());

  char buf[8];
  // The '#' fill shows which bytes a call touched. The buffer is not refilled between calls, so
  // the expectations below build on one another and their order matters.
  std::memset(buf, '#', sizeof buf);
  EXPECT_FALSE(m.GetItemValue(-1, buf, sizeof buf));
  EXPECT_FALSE(m.GetItemValue(3, buf, sizeof buf));
  EXPECT_EQ('#', buf[0]);

  // An empty item succeeds and leaves the destination as it was, even a null one.
  EXPECT_TRUE(m.GetItemValue(1, buf, sizeof buf));
  EXPECT_TRUE(m.GetItemValue(1, nullptr, 0));
  EXPECT_EQ(std::string(8, '#'), std::string(buf, 8));

  EXPECT_FALSE(m.GetItemValue(2, nullptr, 100));
  EXPECT_FALSE(m.GetItemValue(2, buf, 4));  // too small: zeroed, nothing copied
  // Zeroing stops at the stated size of 4; the rest of the real buffer keeps its fill.
  EXPECT_EQ(std::string(4, '\0') + "####", std::string(buf, 8));

  EXPECT_TRUE(m.GetItemValue(2, buf, 5));  // no terminator is added
  EXPECT_EQ("hello###", std::string(buf, 8));
  // GetItemValue hands out raw wire bytes, so 0x01020304 appears low byte first. Turning them into
  // a number is left to ReadInteger.
  EXPECT_TRUE(m.GetItemValue(0, buf, 4));
  EXPECT_EQ("\x04\x03\x02\x01", std::string(buf, 4));
}

TEST(ItemValue, HeaderLengthMovesValuesNotItemHeaders) {
  // Item header at 23..30, value read from 35..38; 31..34 hold a decoy.
  const std::string bytes = Header(103, 1, 0, 4) + IntItem(7) + Int32(9);
  CommandMessage m;
  ASSERT_TRUE(m.Parse(bytes.data(), int(bytes.size())).IsValid());
  EXPECT_EQ(4, m.Length());
  // Preset to a value that the message does not hold, so a read that did not store anything would
  // show.
  std::int32_t value = -1;
  EXPECT_TRUE(m.ReadInteger(0, value));
  EXPECT_EQ(9, value);

  // Without the moved value's bytes the message still parses, the value is absent.
  ASSERT_TRUE(m.Parse(bytes.data(), 38).IsValid());
  // Cutting the message to 38 bytes drops byte 38, the last of the moved value's four. The read
  // must then fail and leave the variable alone, not fall back to the decoy 7.
  value = -1;
  EXPECT_FALSE(m.ReadInteger(0, value));
  EXPECT_EQ(-1, value);
}

}  // namespace

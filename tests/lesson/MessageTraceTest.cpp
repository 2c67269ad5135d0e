// The trace of received messages: one line per header pair, one per readable item.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "lesson/MessageTrace.h"
#include "tests/lesson/CommandBytes.h"

using namespace command_bytes;

namespace {

std::string Trace(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return "<no temporary file>";
  WriteMessageTrace(f, bytes.data(), int(bytes.size()));
  std::rewind(f);
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(MessageTraceTest, LinesPerMessage) {
  struct {
    const char* name;
    std::string bytes;
    const char* trace;
  } cases[] = {
      {"checkpoint_7", Header(103, 1) + IntItem(7),
       "ID: 103 Number: 1\nType: 0 Length: 0\nType: 1 Length: 4 Value 7\n"},
      {"exercise",
       Header(102, 5) + IntItem(1) + TextItem("one") + TextItem("") + IntItem(-2) +
           TextItem("three"),
       "ID: 102 Number: 5\nType: 0 Length: 0\nType: 1 Length: 4 Value 1\n"
       "Type: 5 Length: 3 Value one\nType: 5 Length: 0 Value \n"
       "Type: 1 Length: 4 Value -2\nType: 5 Length: 5 Value three\n"},
      {"answer_empty_text", Header(2, 2) + IntItem(3) + TextItem(""),
       "ID: 2 Number: 2\nType: 0 Length: 0\nType: 1 Length: 4 Value 3\n"
       "Type: 5 Length: 0 Value \n"},
      // Integers of another length and unknown types get no line; the rest still do.
      {"odd_items",
       Header(2, 4) + Item(1, 2, "xx") + Item(1, 8, Int32(1) + Int32(2)) + Item(7, 1, "q") +
           TextItem("t"),
       "ID: 2 Number: 4\nType: 0 Length: 0\nType: 5 Length: 1 Value t\n"},
      // A value moved past the received bytes by the header's Length is not read.
      {"header_length_4", Header(103, 1, 0, 4) + IntItem(7),
       "ID: 103 Number: 1\nType: 0 Length: 4\n"},
      {"greeting", "kestrune", ""},
      {"quit", "quit\n", ""},
      {"cut_item", Header(2, 1) + Item(5, 9, "abc"), ""},
  };
  for (auto& c : cases) EXPECT_EQ(c.trace, Trace(c.bytes)) << c.name;
}

}  // namespace

// libFuzzer target for the "COMMAND" codec, built natively: arbitrary received bytes go
// through the parser, the item reader, both dispatchers and the trace; the same bytes
// also drive the builders, whose output must read back to what went in.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lesson/CEduEvent.h"
#include "lesson/CLmCommand.h"
#include "lesson/CommandBuilder.h"
#include "lesson/CommandMessage.h"
#include "lesson/MessageTrace.h"

namespace {

// Receives the message trace. LLVMFuzzerInitialize opens it once, before the first input, and it
// stays open for the whole run.
std::FILE* gSink = nullptr;

// Aborts instead of returning an error, because libFuzzer treats an abort as a crash and keeps the
// input that caused it.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "codec fuzz: %s\n", what);
    std::abort();
  }
}

// Every text a handler receives must be NUL-terminated within its 1024-byte buffer;
// strlen under ASan catches a missing terminator.
void CheckText(const char* text) {
  Check(text != nullptr, "null text");
  Check(std::strlen(text) < 1024, "text longer than its buffer");
}

// Records what the host-side dispatcher delivers. The text is copied, so RoundTrip can compare it
// after OnMessage has returned.
struct HostTarget : ILmCommand {
  int calls = 0, value = 0;
  std::string text;
  void HandleReady() override { ++calls; }
  void HandleClose() override { ++calls; }
  void HandleAnswer(int v, const char* t) override {
    CheckText(t);
    ++calls;
    value = v;
    text = t;
  }
  void HandleConnectionStatus(int) override {}
};

// The content-side counterpart of HostTarget. A checkpoint's value lands in the same field as an
// exercise's first number, which is where RoundTrip looks for both.
struct ContentTarget : ILmEvent {
  int calls = 0, a = 0, b = 0;
  std::string s1, s2, s3;
  void HandleSuspend() override { ++calls; }
  void HandleResume() override { ++calls; }
  void HandleExercise(int a_, const char* t1, const char* t2, int b_, const char* t3) override {
    CheckText(t1);
    CheckText(t2);
    CheckText(t3);
    ++calls;
    a = a_;
    b = b_;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  void HandleCheckpoint(int v) override {
    ++calls;
    a = v;
  }
};

void ReadEveryItem(const CommandMessage& m) {
  char big[1100];
  // Starts one below the first index and ends one past the last, so both out-of-range sides are
  // tried even when the message has no items.
  for (int i = -1; i <= m.Number(); ++i) {
    for (unsigned size : {0u, 1u, 4u, 1024u, unsigned(sizeof big)}) {
      // The fill is renewed for each size, so any byte that is no longer 0x5a was written by this
      // very call.
      std::memset(big, 0x5a, sizeof big);
      const bool ok = m.GetItemValue(i, big, size);
      if (!ok) {
        // A refusal copies nothing; for want of room it zeroes the whole destination.
        for (unsigned k = 1; k < size; ++k) Check(big[k] == big[0], "partial copy on refusal");
        // Together with the loop above, this allows two outcomes for a refusal: the destination is
        // all zero or entirely untouched.
        if (size > 0) Check(big[0] == 0 || big[0] == 0x5a, "copied on refusal");
      }
      // The byte just past the stated size acts as a guard. With the full 1100 bytes there is no
      // such byte left to look at.
      if (size < sizeof big) Check(big[size] == 0x5a, "wrote past the destination");
    }
    std::int32_t value;
    // The results are ignored on purpose: these calls are here so that a sanitizer sees any bad
    // read or write.
    m.ReadInteger(i, value);
    m.ReadText(i, big, 1024);
  }
}

// Splits the input after its first bytes into NUL-terminated texts.
std::string Text(const std::uint8_t*& p, const std::uint8_t* end, std::size_t maxLength) {
  std::size_t n = 0;
  // One input byte picks the length in steps of four, so long texts are within reach: 250 gives
  // 1000, while 251 gives 1004 and wraps to 3. The next line cuts it to the bytes that remain.
  if (p < end) n = std::size_t(*p++) * 4 % (maxLength + 1);
  if (n > std::size_t(end - p)) n = std::size_t(end - p);
  std::string s(reinterpret_cast<const char*>(p), n);
  p += n;
  return std::string(s.c_str());  // as a C caller would pass it: up to the first NUL
}

// Takes up to four bytes, high byte first, and moves the caller's pointer past them. Input that
// runs out gives a smaller number, not a failure: 01 02 alone yields 258, and nothing at all
// yields 0.
std::int32_t Int(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4 && p < end; ++k) v = (v << 8) | *p++;
  return std::int32_t(v);
}

// Turns the input into one builder call: the first byte picks the command, then come two integers
// and three texts. The reads share one pointer, so changing their order changes what existing
// corpus files mean.
void RoundTrip(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t* p = data + 1;
  const std::uint8_t* end = data + size;
  const int op = data[0] % 7;
  const std::int32_t a = Int(p, end), b = Int(p, end);
  const std::string s1 = Text(p, end, 1000), s2 = Text(p, end, 1000), s3 = Text(p, end, 1000);

  MessageWriter w;
  HostTarget host;
  ContentTarget content;
  CLmCommand hostSide(&host);
  CEduEvent contentSide(&content);
  bool built = false;
  switch (op) {
    case 0: built = BuildReady(w); break;
    case 1: built = BuildClose(w); break;
    case 2: built = BuildAnswer(w, a, s1.c_str()); break;
    case 3: built = BuildSuspend(w); break;
    case 4: built = BuildResume(w); break;
    case 5: built = BuildExercise(w, a, s1.c_str(), s2.c_str(), b, s3.c_str()); break;
    case 6: built = BuildCheckpoint(w, a); break;
  }
  Check(w.Length() <= 1024, "message over 1024 bytes");
  // An answer has 43 bytes besides its text: 23 of header, 12 for the integer item and 8 for the
  // text item's type and length. An exercise has 23 + 2 * 12 + 3 * 8 = 71. The check works both
  // ways, so refusing a message that would fit fails as well.
  if (op == 2) Check(built == (43 + s1.size() <= 1024), "answer size limit");
  else if (op == 5) Check(built == (71 + s1.size() + s2.size() + s3.size() <= 1024), "exercise size limit");
  else Check(built, "fixed-size message not built");
  if (!built) return;

  // Both dispatchers get the same message. Commands 0 to 2 belong to the host and the rest to the
  // content, and the other side must stay silent.
  static_cast<IEvent&>(hostSide).OnMessage(w.Data(), w.Length());
  static_cast<IEvent&>(contentSide).OnMessage(w.Data(), w.Length());
  const bool toHost = op <= 2;
  Check(host.calls == (toHost ? 1 : 0) && content.calls == (toHost ? 0 : 1), "wrong side called");
  if (op == 2) Check(host.value == a && host.text == s1, "answer did not read back");
  if (op == 5)
    Check(content.a == a && content.b == b && content.s1 == s1 && content.s2 == s2 &&
              content.s3 == s3, "exercise did not read back");
  if (op == 6) Check(content.a == a, "checkpoint did not read back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The host dispatcher prints header lines; keep them out of the fuzzer's output.
  gSink = std::fopen("/dev/null", "w");
  // libFuzzer reports on stderr, as Check does, so sending stdout away hides neither.
  if (gSink == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The cap of 1048576 bytes also keeps the conversion to int below from overflowing.
  if (size > 1 << 20) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  const int length = static_cast<int>(size);

  CommandMessage m;
  if (m.Parse(bytes, length).IsValid()) {
    // 23 bytes is the smallest message: the 7-byte magic and four 4-byte integers.
    Check(length >= 23 && std::memcmp(bytes, "COMMAND", 7) == 0, "accepted a non-command");
    Check(m.Number() >= 0, "negative item count accepted");
    ReadEveryItem(m);
  }

  HostTarget host;
  ContentTarget content;
  CLmCommand hostSide(&host);
  CEduEvent contentSide(&content);
  static_cast<IEvent&>(hostSide).OnMessage(bytes, length);
  static_cast<IEvent&>(contentSide).OnMessage(bytes, length);
  // Arbitrary bytes may be no message at all, so zero calls are fine here, whereas RoundTrip
  // demands exactly one.
  Check(host.calls <= 1 && content.calls <= 1, "a message called more than one handler");
  WriteMessageTrace(gSink, bytes, length);

  RoundTrip(data, size);
  return 0;
}

// The host object as host programs reach it: by slot through the interface pointer, and
// through the exports, before and after the server starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "KestruneLumerin.h"
#include "lesson/PipeTransport.h"
#include "lesson/ServerEvent.h"
#include "tests/lesson/CommandBytes.h"
#include "tests/lesson/HostTestSupport.h"

using namespace command_bytes;
using host_test::GrowingText;
using host_test::RawPeer;
using host_test::StdoutTap;

namespace {

// Never cleared, and the tests below compare its whole text, so each of them needs a process in
// which no earlier test has reported a status.
GrowingText events;
// The newline leads each entry, so a search for "\nstatus 1" matches only at the start of a line.
void __cdecl OnStatus(int connected) { events.Append("\nstatus " + std::to_string(connected)); }

// Drops the spaces that Hex puts in, to match the unbroken hex in the raw peer's "recv" lines.
std::string PlainHex(const std::string& bytes) {
  std::string out = Hex(bytes);
  out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
  return out;
}

// The interface as a host program written against the slot table sees it.
void* Slot(IKestruneLumerin* object, int index) {
  // The object's first pointer-sized word points at its slot table. The index is not checked, and
  // the caller must cast the result to the slot's exact signature, __thiscall included.
  return (*reinterpret_cast<void***>(object))[index];
}
using RunServerSlot = bool(__thiscall*)(IKestruneLumerin*);
using NoArgumentSlot = void(__thiscall*)(IKestruneLumerin*);
using IntSlot = void(__thiscall*)(IKestruneLumerin*, int);
using AnswerSlot = void(__thiscall*)(IKestruneLumerin*, int, const char*);

}  // namespace

TEST(HostObject, OneObjectOnEveryThread) {
  IKestruneLumerin* here = KestruneLumerinInstance();
  IKestruneLumerin* there = nullptr;
  std::thread other([&] { there = KestruneLumerinInstance(); });
  // The join comes before there is read, so the other thread's write is complete and visible.
  other.join();
  EXPECT_NE(nullptr, here);
  EXPECT_EQ(here, there);
  EXPECT_EQ(here, KestruneLumerinInstance());
}

TEST(HostObject, EachRegistrationPrintsItsLine) {
  StdoutTap tap;
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_RegisterOnReady([] {});
  IKestruneLumerin_RegisterOnClose([] {});
  IKestruneLumerin_RegisterOnReceiveAnswer([](int, const char*) {});
  const std::string expected =
      "\nRegister Connection status success!\n\nRegister onReady success!\n"
      "\nRegister onClose success!\n\nRegister onReceiveAnswer success!\n";
  EXPECT_TRUE(tap.text.WaitFor(expected, 2000));
  // Whole-text equality after the wait also catches a line printed twice, out of order or in
  // between.
  EXPECT_EQ(expected, tap.text.Text());
}

TEST(HostObject, SecondRunServerAndNullRegistrationsDoNothing) {
  StdoutTap tap;
  // These three must print nothing: the text checked below has to begin at offset 0 with the
  // connection status lines.
  IKestruneLumerin_RegisterOnReady(nullptr);
  IKestruneLumerin_RegisterOnClose(nullptr);
  IKestruneLumerin_RegisterOnReceiveAnswer(nullptr);
  // Three calls but two expected lines, because the null one prints nothing. The last call puts
  // the callback back before the server starts.
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  IKestruneLumerin_RegisterConnectionStatus(nullptr);  // clears it again
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);
  ASSERT_TRUE(IKestruneLumerin_RunServer());
  // The listening thread prints this line on its own time. Without the wait it could land behind
  // the mark taken next and be blamed on the second RunServer.
  ASSERT_TRUE(tap.text.WaitFor("\nWaiting for client connection...", 3000));
  const size_t first = tap.Sync();
  const std::string afterFirst = tap.text.Text().substr(0, first);
  EXPECT_EQ(0u, afterFirst.find("\nRegister Connection status success!\n"
                                "\nRegister Connection status success!\n"
                                "\npeerConnected, false\n"))
      << afterFirst;

  // A start, even a second one, reports status 0 before it returns.
  EXPECT_TRUE(IKestruneLumerin_RunServer());
  EXPECT_EQ("", tap.PrintedSince(first)) << "a second RunServer prints nothing";
  EXPECT_EQ("\nstatus 0", events.Text()) << "and reports nothing";
}

TEST(HostObject, SlotsInTheirFixedOrder) {
  StdoutTap tap;
  IKestruneLumerin* host = KestruneLumerinInstance();
  IKestruneLumerin_RegisterConnectionStatus(OnStatus);

  // The first 7 is the slot, the second the checkpoint value passed to it.
  reinterpret_cast<IntSlot>(Slot(host, 7))(host, 7);  // OnCheckPoint before the server
  EXPECT_TRUE(tap.text.WaitFor("\ninit false", 2000)) << tap.text.Text();
  EXPECT_TRUE(reinterpret_cast<RunServerSlot>(Slot(host, 0))(host));
  EXPECT_EQ("\nstatus 0", events.Text());

  RawPeer peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_TRUE(peer.Do("listen"));
  ASSERT_TRUE(peer.Do("open"));
  ASSERT_TRUE(peer.Do("greet"));
  // This takes the checkpoint re-sent on connection out of the peer's queue, so that the loop
  // below starts with its own first message.
  EXPECT_EQ("recv " + PlainHex(Header(103, 1) + IntItem(0)), peer.Next("recv"))
      << "7 was not stored before the server ran";

  // The host can send the content side's own three notifications, and its commands.
  struct Case {
    int slot;
    // Takes the slot's address untyped; each lambda casts it to the signature of its own slot.
    void (*call)(IKestruneLumerin*, void*);
    std::string bytes;
  };
  // The header's second number counts the items that follow: 0 for the bare commands, 2 for slot
  // 11, whose integer 3 and text "abc" follow as two items.
  const Case cases[] = {
      {5, [](IKestruneLumerin* h, void* f) { reinterpret_cast<NoArgumentSlot>(f)(h); },
       Header(100, 0)},
      {6, [](IKestruneLumerin* h, void* f) { reinterpret_cast<NoArgumentSlot>(f)(h); },
       Header(101, 0)},
      {9, [](IKestruneLumerin* h, void* f) { reinterpret_cast<NoArgumentSlot>(f)(h); },
       Header(0, 0)},
      {10, [](IKestruneLumerin* h, void* f) { reinterpret_cast<NoArgumentSlot>(f)(h); },
       Header(1, 0)},
      {11, [](IKestruneLumerin* h, void* f) { reinterpret_cast<AnswerSlot>(f)(h, 3, "abc"); },
       Header(2, 2) + IntItem(3) + TextItem("abc")},
  };
  for (const Case& c : cases) {
    // Each message is read back before the next slot is called, so a mismatch names the slot that
    // caused it.
    c.call(host, Slot(host, c.slot));
    EXPECT_EQ("recv " + PlainHex(c.bytes), peer.Next("recv", 3000)) << "slot " << c.slot;
  }
}

TEST(HostObject, StatusCallbackGetsZeroOrOneWhateverTheReport) {
  StdoutTap tap;
  PipeTransport transport;  // never started: each report's checkpoint re-send writes nothing
  // Declared after the transport it points to, and therefore destroyed before it.
  ServerEvent target(&transport, OnStatus, nullptr, nullptr, nullptr);
  // Of the four reports only 0 stays 0; 1, 7 and -1 all reach the callback as 1, which gives one
  // "false" line and three "true" lines.
  for (int reported : {0, 1, 7, -1}) target.HandleConnectionStatus(reported);
  EXPECT_EQ("\nstatus 0\nstatus 1\nstatus 1\nstatus 1", events.Text());
  EXPECT_TRUE(tap.text.WaitForCount("\npeerConnected, true\n", 3, 2000)) << tap.text.Text();
  // Needs no wait of its own: 0 was reported first, so its line precedes the three just waited
  // for.
  EXPECT_EQ(1u, tap.text.Count("\npeerConnected, false\n"));
  EXPECT_EQ(0u, tap.text.Count("WriteFile")) << tap.text.Text();
}

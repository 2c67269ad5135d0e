#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The lesson link benchmark: one program that plays the host and measures, and starts
// itself again as the peer process (the content application, or the bare pipe peer).

namespace lesson_bench {

// Message sizes of the measured traffic: a checkpoint command, an answer with a
// three-byte text, and the acknowledgement with its NUL.
constexpr int kCommandBytes = 35;
constexpr int kAnswerBytes = 46;
constexpr int kAckBytes = 30;
constexpr DWORD kWaitMs = 30000;

struct Figures {
  std::vector<double> roundTripUs;  // one command's round trip, host to peer and back
  double commandsPerSecond = 0;     // host to peer, sequential
  double answersPerSecond = 0;      // peer to host, sequential, timed by the peer
  bool ok = false;
};

double Microseconds(LARGE_INTEGER from, LARGE_INTEGER to);
LARGE_INTEGER Now();

// Starts this program again with arguments, its standard output sent to NUL so that the
// library's progress lines cost no console writes. Empty handle on failure.
HANDLE StartPeer(const std::wstring& arguments);
// Waits for a peer process within the bound; terminates it if it outlives the bound.
bool AwaitPeer(HANDLE process);

// Coordinator halves.
Figures RunBare(int rounds);
Figures RunLink(int rounds);
// Peer halves, run in the started process.
int BarePeerMain(int rounds);
int ContentPeerMain(int rounds);

}  // namespace lesson_bench

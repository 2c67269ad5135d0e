#pragma once

#include <windows.h>

#include <string>

// The lesson link benchmark: one program that plays the host and measures, and starts
// itself again as the peer processes (the content application, and the bare pipe
// peer). Both links stay up for the whole run and are measured in alternating blocks,
// so that load from elsewhere on the machine falls on both alike.

namespace lesson_bench {

// Message sizes of the measured traffic: a checkpoint command, an answer with a
// three-byte text, and the acknowledgement with its NUL.
constexpr int kCommandBytes = 35;
constexpr int kAnswerBytes = 46;
constexpr int kAckBytes = 30;
constexpr DWORD kWaitMs = 30000;

double Microseconds(LARGE_INTEGER from, LARGE_INTEGER to);
LARGE_INTEGER Now();

// Starts this program again with arguments. Empty handle on failure.
HANDLE StartPeer(const std::wstring& arguments);
// Waits for a peer process within the bound; terminates it if it outlives the bound.
bool AwaitPeer(HANDLE process);

// One link from this process (the host role) to a peer process.
class Session {
 public:
  // Links up with a new peer that answers in blocks of answerBlock messages.
  virtual bool Start(int answerBlock) = 0;
  // One command to the peer, returning after its acknowledgement.
  virtual bool RoundTrip(int value) = 0;
  // Has the peer send one block of answers; their time as the peer measured it.
  virtual bool AnswerBlock(double& microseconds) = 0;
  // Ends the link and the peer process.
  virtual bool Stop() = 0;
};

Session& BareSession();
Session& LinkSession();

// Peer halves, run in the started processes.
int BarePeerMain(int answerBlock);
int ContentPeerMain(int answerBlock);

}  // namespace lesson_bench

#pragma once

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "tests/peers/ContentEventLog.h"

// A peer program (HostPeer or ContentPeer from this folder) run as a child process: the
// test writes it one command a line on its standard input, and every "@@" line it prints
// becomes an event in log. Every wait is bounded; the child is killed if it outlives the
// test.
class ContentPeerProcess {
 public:
  ContentPeerProcess() = default;
  ~ContentPeerProcess();
  ContentPeerProcess(const ContentPeerProcess&) = delete;
  ContentPeerProcess& operator=(const ContentPeerProcess&) = delete;

  // Starts program (a file name beside this test's executable) with arguments; false with
  // a reason.
  bool Start(const std::wstring& program, std::string* error,
             const std::wstring& arguments = L"");

  // Sends one command and waits until the peer reports it done.
  bool Command(const std::string& line, DWORD timeoutMs = 10000);
  // Sends one command without waiting.
  bool Send(const std::string& line);

  // Waits for the process to end; false if it is still running after timeoutMs.
  bool WaitExit(DWORD timeoutMs, DWORD* exitCode);
  void Kill();

  // Everything the peer printed so far (its own lines and the library's), for failures.
  std::string Output();
  // Everything it printed, once the process has ended and its output has been read to
  // the end (at most timeoutMs more).
  std::string OutputToEnd(DWORD timeoutMs);

  ContentEventLog log;

 private:
  static DWORD WINAPI ReaderThread(void* self);
  void ReadOutput();

  HANDLE process_ = nullptr;
  HANDLE input_ = nullptr;   // write end of the child's standard input
  HANDLE output_ = nullptr;  // read end of the child's standard output and error
  HANDLE reader_ = nullptr;
  std::mutex mutex_;
  std::string output_text_;
  std::map<std::string, int> sent_;
};

// Waits until the host's pipe takes a client: a host reports its status before its
// listening thread has created the pipe. False after timeoutMs.
bool WaitForHostPipe(DWORD timeoutMs);

// The directory of this test's executable, where the peers are built.
std::wstring ContentPeerDirectory();

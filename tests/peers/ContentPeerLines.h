#pragma once

// The line protocol of the peer programs: commands arrive one a line on standard input,
// fields separated by '|'; events leave as "@@" lines on standard output, flushed at once
// so that the test sees them while the peer runs.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

inline void Emit(const std::string& event) {
  std::printf("\n@@%s\n", event.c_str());
  std::fflush(stdout);
}

inline std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar == std::string::npos ? bar : bar - start));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

// One command line without its line end; false at the end of the input.
inline bool ReadCommand(std::string* line) {
  char buffer[4096];
  if (!std::fgets(buffer, sizeof buffer, stdin)) return false;
  *line = buffer;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

inline DWORD WINAPI PeerWatchdog(void* limitMs) {
  Sleep(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(limitMs)));
  Emit("watchdog");
  ExitProcess(3);
}

// A peer never outlives its test, even when the test is gone and nobody reads.
inline void StartPeerWatchdog(DWORD limitMs) {
  HANDLE thread = CreateThread(nullptr, 0, PeerWatchdog,
                               reinterpret_cast<void*>(static_cast<UINT_PTR>(limitMs)), 0, nullptr);
  if (thread) CloseHandle(thread);
}

inline int FieldInt(const std::vector<std::string>& fields, size_t i) {
  return i < fields.size() ? std::atoi(fields[i].c_str()) : 0;
}

inline std::string Field(const std::vector<std::string>& fields, size_t i) {
  return i < fields.size() ? fields[i] : std::string();
}

// Runs commands until "exit|code" or the end of the input; handle returns false for a
// command it does not know. Each command is reported done once it has returned.
inline int RunPeer(const std::function<bool(const std::vector<std::string>&)>& handle) {
  StartPeerWatchdog(90000);
  std::string line;
  while (ReadCommand(&line)) {
    const std::vector<std::string> fields = SplitFields(line);
    if (fields[0] == "exit") {
      Emit("done|" + line);
      return FieldInt(fields, 1);
    }
    if (!handle(fields)) Emit("unknown|" + line);
    Emit("done|" + line);
  }
  return 0;
}

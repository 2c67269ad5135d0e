#pragma once

// Support for the host-side tests: the raw content peer as a child process, and a live
// tap of this process's standard output, where the library prints. Every wait is
// bounded.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host_test {

inline std::wstring ExeDirectory() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.find_last_of(L'\\'));
}

// True while a server end of the named pipe exists (busy or not).
inline bool PipeExists(const wchar_t* name) {
  HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_FILE_NOT_FOUND;
  CloseHandle(pipe);
  return true;
}

// Text that grows on another thread, searched with a bounded wait.
class GrowingText {
 public:
  void Append(const std::string& more) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += more;
    }
    changed_.notify_all();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // Waits until needle occurs at or after *from; moves *from behind it.
  bool WaitFor(const std::string& needle, int timeoutMs, size_t* from = nullptr) {
    size_t start = from ? *from : 0;
    std::unique_lock<std::mutex> lock(mutex_);
    size_t at = std::string::npos;
    const bool found = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      at = text_.find(needle, start);
      return at != std::string::npos;
    });
    if (found && from) *from = at + needle.size();
    return found;
  }
  // Waits until needle occurs count times.
  bool WaitForCount(const std::string& needle, size_t count, int timeoutMs) {
    size_t from = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!WaitFor(needle, timeoutMs, &from)) return false;
    }
    return true;
  }
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos;
         at = text_.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// Redirects standard output (file descriptor 1) into a pipe read by a thread, so that
// the library's lines can be awaited while the test runs; restores it when destroyed.
class StdoutTap {
 public:
  StdoutTap() {
    std::fflush(stdout);
    int fds[2];
    if (_pipe(fds, 1 << 16, _O_BINARY) != 0) return;
    saved_ = _dup(1);
    _dup2(fds[1], 1);
    _close(fds[1]);
    read_ = fds[0];
    reader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        const int n = _read(read_, chunk, sizeof(chunk));
        if (n <= 0) return;
        text.Append(std::string(chunk, size_t(n)));
      }
    });
  }
  ~StdoutTap() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      _dup2(saved_, 1);  // the pipe's last write end closes: the reader sees its end
      _close(saved_);
    }
    if (reader_.joinable()) reader_.join();
    if (read_ >= 0) _close(read_);
    std::fputs(text.Text().c_str(), stdout);  // keep the output for a failing test's log
    std::fflush(stdout);
  }
  // Returns once everything printed before the call, by any thread, is in text, with the
  // position where that output ends (a mark line of the tap's own follows there).
  size_t Sync() {
    static std::atomic<int> count{0};
    const std::string mark = kMark + std::to_string(++count) + "]\n";
    std::fputs(mark.c_str(), stdout);
    std::fflush(stdout);
    size_t end = 0;
    if (!text.WaitFor(mark, 10000, &end)) return text.Text().size();
    return end - mark.size();
  }
  // Everything printed from position from up to this call, without the tap's marks.
  std::string PrintedSince(size_t from) {
    const size_t end = Sync();
    std::string out = text.Text().substr(from, end - from);
    for (size_t at = out.find(kMark); at != std::string::npos; at = out.find(kMark, at)) {
      out.erase(at, out.find("]\n", at) + 2 - at);
    }
    return out;
  }

  GrowingText text;

 private:
  static constexpr const char* kMark = "\n[tap sync ";
  int saved_ = -1;
  int read_ = -1;
  std::thread reader_;
};

// RawContentPeer.exe as a child: one command a line on its standard input. Its "@@ "
// lines go to lines without the prefix, each led by "\n". Next reads them in order;
// Do's wait for a command's end does not move that order on.
class RawPeer {
 public:
  RawPeer() = default;
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() {
    Kill();
    if (input_) CloseHandle(input_);
    if (reader_.joinable()) reader_.join();
    if (output_) CloseHandle(output_);
    if (process_) CloseHandle(process_);
  }

  bool Start() {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &input_, &inherit, 0)) return false;
    if (!CreatePipe(&output_, &childOut, &inherit, 0)) return false;
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childOut;
    std::wstring command = L"\"" + ExeDirectory() + L"\\RawContentPeer.exe\"";
    PROCESS_INFORMATION info = {};
    const BOOL ok = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &startup, &info);
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!ok) return false;
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    reader_ = std::thread([this] {
      std::string pending;
      char chunk[4096];
      DWORD n = 0;
      while (ReadFile(output_, chunk, sizeof(chunk), &n, nullptr) && n > 0) {
        pending.append(chunk, n);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.compare(0, 3, "@@ ") == 0) lines.Append("\n" + line.substr(3));
        }
      }
    });
    return true;
  }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(input_, text.data(), DWORD(text.size()), &written, nullptr);
  }
  // Sends a command and waits until the peer has carried it out.
  bool Do(const std::string& line, int timeoutMs = 10000) {
    Send(line);
    const std::string verb = line.substr(0, line.find(' '));
    return lines.WaitFor("\ndone " + verb, timeoutMs, &doneCursor_);
  }
  // Waits for a line that starts with prefix, after the last one found; returns it.
  std::string Next(const std::string& prefix, int timeoutMs = 10000) {
    size_t from = cursor_;
    if (!lines.WaitFor("\n" + prefix, timeoutMs, &from)) return std::string();
    const std::string all = lines.Text();
    const size_t start = from - prefix.size();
    const size_t end = all.find('\n', start);
    cursor_ = end == std::string::npos ? all.size() : end;
    return all.substr(start, end - start);
  }
  bool WaitExit(DWORD timeoutMs) { return WaitForSingleObject(process_, timeoutMs) == WAIT_OBJECT_0; }
  void Kill() {
    if (process_ && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, 5000);
    }
  }

  GrowingText lines;

 private:
  HANDLE process_ = nullptr;
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  std::thread reader_;
  size_t cursor_ = 0;      // behind the last line Next found
  size_t doneCursor_ = 0;  // behind the last command Do saw done
};

}  // namespace host_test

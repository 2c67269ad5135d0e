/*
 * Starts a peer as a child process with its standard handles on two anonymous pipes, and turns
 * what it prints into events the test can wait for. Start creates the pipes, the process and a
 * reader thread; that thread fills output_text_ under mutex_ and adds the marked lines to log.
 * Command writes a line and then waits on log for the matching done event. The destructor shuts
 * down in the order input, process, reader, output, because each step lets the next one finish.
 */
#include "tests/peers/ContentPeerProcess.h"

#include <vector>

std::wstring ContentPeerDirectory() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.find_last_of(L'\\'));
}

bool WaitForHostPipe(DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  // The pipe is tried at least once, even with a timeout of 0. An existing but busy pipe is waited
  // for up to 100 ms per round, so the total can slightly exceed timeoutMs.
  do {
    if (WaitNamedPipeW(L"\\\\.\\pipe\\MyNamedPipe_Server", 100)) return true;
    Sleep(20);  // the pipe does not exist yet, and the call returns at once
  } while (GetTickCount64() - start < timeoutMs);
  return false;
}

ContentPeerProcess::~ContentPeerProcess() {
  // Closing its input tells a peer to leave; one that does not is killed.
  if (input_) CloseHandle(input_);
  if (process_) {
    if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) TerminateProcess(process_, 9);
    WaitForSingleObject(process_, 5000);
    CloseHandle(process_);
  }
  // With the child gone its write end is closed and ReadFile fails, which ends the reader. The
  // cancel covers a read still blocked because something else holds the write end. The thread uses
  // this object and output_, so it is waited for before either goes.
  if (reader_) {
    if (WaitForSingleObject(reader_, 5000) != WAIT_OBJECT_0) CancelSynchronousIo(reader_);
    WaitForSingleObject(reader_, 2000);
    CloseHandle(reader_);
  }
  if (output_) CloseHandle(output_);
}

bool ContentPeerProcess::Start(const std::wstring& program, std::string* error,
                               const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE childIn = nullptr, childOut = nullptr;
  if (!CreatePipe(&childIn, &input_, &inherit, 0) ||
      !CreatePipe(&output_, &childOut, &inherit, 0)) {
    *error = "CreatePipe failed: " + std::to_string(GetLastError());
    return false;
  }
  // Only the child's ends may be inherited. A child holding a copy of the write end of its own
  // input would never see that input end.
  SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childIn;
  startup.hStdOutput = childOut;
  startup.hStdError = childOut;
  PROCESS_INFORMATION info = {};
  std::wstring path = ContentPeerDirectory() + L"\\" + program;
  const std::wstring line = arguments.empty() ? path : path + L" " + arguments;
  // CreateProcessW may modify the command line, so it gets a writable, terminated copy.
  std::vector<wchar_t> commandLine(line.begin(), line.end());
  commandLine.push_back(L'\0');
  const BOOL started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &startup, &info);
  // Read before the CloseHandle calls, which could overwrite it.
  const DWORD code = GetLastError();
  // The parent's copies must go: while childOut is open here, the reader would never see the end
  // of the output.
  CloseHandle(childIn);
  CloseHandle(childOut);
  if (!started) {
    *error = "CreateProcess failed: " + std::to_string(code);
    return false;
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  reader_ = CreateThread(nullptr, 0, ReaderThread, this, 0, nullptr);
  return reader_ != nullptr;
}

DWORD WINAPI ContentPeerProcess::ReaderThread(void* self) {
  static_cast<ContentPeerProcess*>(self)->ReadOutput();
  return 0;
}

void ContentPeerProcess::ReadOutput() {
  std::string pending;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(output_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      output_text_.append(buffer, got);
    }
    // A read can stop in the middle of a line, so the rest waits in pending: "@@done|re" followed
    // by "ady\n" gives the single event "done|ready". A last line without a newline reaches
    // output_text_ but never log.
    pending.append(buffer, got);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t mark = line.find("@@");
      if (mark != std::string::npos) log.Add(line.substr(mark + 2));
    }
  }
}

bool ContentPeerProcess::Send(const std::string& line) {
  std::string text = line + "\n";
  DWORD written = 0;
  return input_ && WriteFile(input_, text.data(), DWORD(text.size()), &written, nullptr) &&
         written == text.size();
}

bool ContentPeerProcess::Command(const std::string& line, DWORD timeoutMs) {
  // Counts how often this exact line went through Command: a second "ready" waits with count 2, so
  // the first one's done event is not taken for its own. Lines sent with Send alone are not
  // counted.
  const int count = ++sent_[line];
  return Send(line) && log.WaitFor("done|" + line, timeoutMs, count);
}

std::string ContentPeerProcess::OutputToEnd(DWORD timeoutMs) {
  if (reader_) WaitForSingleObject(reader_, timeoutMs);
  return Output();
}

bool ContentPeerProcess::WaitExit(DWORD timeoutMs, DWORD* exitCode) {
  if (!process_ || WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return false;
  GetExitCodeProcess(process_, exitCode);
  return true;
}

void ContentPeerProcess::Kill() {
  // The handle stays open after the kill, so WaitExit can still fetch the exit code, 9.
  if (process_) {
    TerminateProcess(process_, 9);
    WaitForSingleObject(process_, 5000);
  }
}

std::string ContentPeerProcess::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_text_;
}

// Plays the content application over raw pipes, without the library, so that the host's
// side of the link can be driven and observed byte by byte. Commands arrive one a line
// on standard input; every observation is printed as a line starting with "@@ ".
//
//   listen            create the content application's pipe and serve it
//   open              open the host's pipe (retrying for up to 5 s)
//   send <hex>        write the bytes as one message, then read the acknowledgement
//   write <hex>       write the bytes as one message and leave its acknowledgement unread
//   greet | quit      send "kestrune" | "quit\n"
//   big <n>           send a message of n bytes
//   ackdelay <ms>     wait that long before each acknowledgement
//   drop ack|after    once: disconnect this side's pipe instead of acknowledging the next
//                     message, or after acknowledging it, on "drop now"; its serving then
//                     ends
//   drop now          the cue for "drop after": the host has read its acknowledgement
//   nested <hex>      once: while handling the next checkpoint, send these bytes to the
//                     host and await their acknowledgement before acknowledging
//   hangup            close this side's handle to the host's pipe
//   hangup echo       once: close it when the host's "quit\n" arrives on this side's pipe,
//                     before acknowledging that
//   die               end the process at once, without closing anything first
//   exit              close both pipes and end
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const wchar_t kHostPipe[] = L"\\\\.\\Pipe\\MyNamedPipe_Server";
const wchar_t kOwnPipe[] = L"\\\\.\\Pipe\\MyNamedPipe_Client";
const char kAck[] = "Message received successfully";

HANDLE ownPipe = INVALID_HANDLE_VALUE;
HANDLE hostPipe = INVALID_HANDLE_VALUE;
std::atomic<DWORD> ackDelayMs{0};
std::string nestedBytes;
std::atomic<bool> nestedArmed{false};
enum Drop { kKeep, kDropInsteadOfAck, kDropAfterAck };
std::atomic<int> dropNext{kKeep};
HANDLE dropCue = nullptr;  // manual-reset; set by "drop now"
std::atomic<bool> hangupOnEcho{false};
CRITICAL_SECTION outputLock;

void Report(const char* format, ...) {
  EnterCriticalSection(&outputLock);
  va_list args;
  va_start(args, format);
  std::fputs("@@ ", stdout);
  std::vprintf(format, args);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  va_end(args);
  LeaveCriticalSection(&outputLock);
}

std::string Hex(const char* data, DWORD size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (DWORD i = 0; i < size; ++i) {
    out += digits[(unsigned char)data[i] >> 4];
    out += digits[(unsigned char)data[i] & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += char(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

bool WriteToHost(const std::string& bytes) {
  DWORD written = 0;
  if (!WriteFile(hostPipe, bytes.data(), DWORD(bytes.size()), &written, nullptr)) {
    Report("writeerror %lu", GetLastError());
    return false;
  }
  return true;
}

void HangUp() {
  if (hostPipe != INVALID_HANDLE_VALUE) CloseHandle(hostPipe);
  hostPipe = INVALID_HANDLE_VALUE;
  Report("hungup");
}

void SendToHost(const std::string& bytes) {
  if (!WriteToHost(bytes)) return;
  char ack[1024];
  DWORD read = 0;
  if (ReadFile(hostPipe, ack, sizeof(ack), &read, nullptr)) {
    Report("ack %lu %s", read, Hex(ack, read).c_str());
  } else {
    Report("ackerror %lu", GetLastError());
  }
}

void ReportImpersonationLevel() {
  if (!ImpersonateNamedPipeClient(ownPipe)) {
    Report("impersonation none %lu", GetLastError());
    return;
  }
  HANDLE token = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    DWORD size = 0;
    if (GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof(level), &size)) {
      Report("impersonation %d", int(level));
    } else {
      Report("impersonation unknown %lu", GetLastError());
    }
    CloseHandle(token);
  } else {
    Report("impersonation notoken %lu", GetLastError());
  }
  RevertToSelf();
}

DWORD WINAPI ServeOwnPipe(void*) {
  BOOL connected = ConnectNamedPipe(ownPipe, nullptr);
  if (!connected && GetLastError() != ERROR_PIPE_CONNECTED) {
    Report("connecterror %lu", GetLastError());
    return 0;
  }
  Report("connected");
  bool first = true;
  for (;;) {
    char buffer[1024];
    DWORD read = 0;
    if (!ReadFile(ownPipe, buffer, sizeof(buffer), &read, nullptr)) {
      Report("readerror %lu", GetLastError());
      return 0;
    }
    if (first) {
      ReportImpersonationLevel();
      first = false;
    }
    Report("recv %s", Hex(buffer, read).c_str());
    // A checkpoint is id 103 at offset 7.
    const bool checkpoint = read >= 11 && (unsigned char)buffer[7] == 103 && buffer[8] == 0;
    if (checkpoint && nestedArmed.exchange(false)) SendToHost(nestedBytes);
    // Nothing else uses the host's pipe meanwhile: the farewell went out by "write".
    if (read == 5 && std::memcmp(buffer, "quit\n", 5) == 0 && hangupOnEcho.exchange(false)) {
      HangUp();
    }
    if (DWORD delay = ackDelayMs.load()) Sleep(delay);
    const int drop = dropNext.exchange(kKeep);
    if (drop == kDropInsteadOfAck) {
      DisconnectNamedPipe(ownPipe);
      Report("dropped");
      return 0;
    }
    DWORD written = 0;
    if (!WriteFile(ownPipe, kAck, sizeof(kAck), &written, nullptr)) {
      Report("ackwriteerror %lu", GetLastError());
      return 0;
    }
    if (drop == kDropAfterAck) {
      // A disconnect discards an acknowledgement the sender has not read yet.
      WaitForSingleObject(dropCue, 30000);
      DisconnectNamedPipe(ownPipe);
      Report("dropped");
      return 0;
    }
  }
}

void OpenHost() {
  const DWORD start = GetTickCount();
  for (;;) {
    hostPipe = CreateFileW(kHostPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (hostPipe != INVALID_HANDLE_VALUE) {
      Report("opened");
      return;
    }
    const DWORD error = GetLastError();
    if (GetTickCount() - start > 5000) {
      Report("openfailed %lu", error);
      return;
    }
    Sleep(20);
  }
}

}  // namespace

int main() {
  InitializeCriticalSection(&outputLock);
  dropCue = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char line[8192];
  while (std::fgets(line, sizeof(line), stdin)) {
    std::string command(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
      command.pop_back();
    }
    const size_t space = command.find(' ');
    const std::string verb = command.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : command.substr(space + 1);
    if (verb == "listen") {
      ownPipe = CreateNamedPipeW(kOwnPipe, PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                 1024, 1024, 0, nullptr);
      if (ownPipe == INVALID_HANDLE_VALUE) {
        Report("listenerror %lu", GetLastError());
      } else {
        CloseHandle(CreateThread(nullptr, 0, ServeOwnPipe, nullptr, 0, nullptr));
      }
    } else if (verb == "open") {
      OpenHost();
    } else if (verb == "send") {
      SendToHost(Unhex(argument));
    } else if (verb == "write") {
      WriteToHost(Unhex(argument));
    } else if (verb == "hangup") {
      if (argument == "echo") {
        hangupOnEcho.store(true);
      } else {
        HangUp();
      }
    } else if (verb == "greet") {
      SendToHost("kestrune");
    } else if (verb == "quit") {
      SendToHost("quit\n");
    } else if (verb == "big") {
      SendToHost(std::string(size_t(std::atoi(argument.c_str())), 'x'));
    } else if (verb == "ackdelay") {
      ackDelayMs.store(DWORD(std::atoi(argument.c_str())));
    } else if (verb == "nested") {
      nestedBytes = Unhex(argument);
      nestedArmed.store(true);
    } else if (verb == "drop") {
      if (argument == "now") {
        SetEvent(dropCue);
      } else {
        dropNext.store(argument == "ack" ? kDropInsteadOfAck : kDropAfterAck);
      }
    } else if (verb == "die") {
      TerminateProcess(GetCurrentProcess(), 9);
    } else if (verb == "exit") {
      Report("done exit");
      break;
    }
    Report("done %s", verb.c_str());
  }
  if (hostPipe != INVALID_HANDLE_VALUE) CloseHandle(hostPipe);
  if (ownPipe != INVALID_HANDLE_VALUE) CloseHandle(ownPipe);
  return 0;
}

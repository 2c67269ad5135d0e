// One unload case per run, the way a program that loads the DLL itself meets it: loads
// KestruneLumerin.dll, brings it into the named state, unloads it, and prints
//   "unload_ms N"   how long FreeLibrary took
//   "mapped 0|1"    whether the image stayed mapped (a thread was still inside)
//   "peer_gone 0|1" where a peer is played here: whether it saw the pipes break
// then lives on 1.5 s past FreeLibrary (and past any callback still to return), prints
// "survived" and exits with kSurvived. Every peer is played by this program's own code.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "KestruneLumerin.h"
#include "tests/service/TestService.h"

namespace {

constexpr int kSurvived = 42;
// Longer than the library's whole unload bound.
constexpr DWORD kCallbackSleepMs = 5000;

const wchar_t kHostPipe[] = L"\\\\.\\Pipe\\MyNamedPipe_Server";
const wchar_t kContentPipe[] = L"\\\\.\\Pipe\\MyNamedPipe_Client";
const char kAck[] = "Message received successfully";

// A "COMMAND" message without items.
std::string Command(int id) {
  std::string m("COMMAND");
  for (int value : {id, 0, 0, 0}) {
    for (int i = 0; i < 4; ++i) m += char((unsigned(value) >> (8 * i)) & 0xff);
  }
  return m;
}

struct Library {
  HMODULE module = nullptr;
  template <class F>
  F Get(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
  }
};

HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
std::atomic<bool> inCallback{false};

void Sleepy() {
  inCallback = true;
  SetEvent(entered);
  Sleep(kCallbackSleepMs);
  SetEvent(returned);
}
void __cdecl SleepyHost() { Sleepy(); }
void __cdecl SleepyContent(void*) { Sleepy(); }
void __cdecl QuietContent(void*) { SetEvent(entered); }

bool WriteAndReadAck(HANDLE pipe, const std::string& bytes) {
  DWORD n = 0;
  char ack[1024];
  return WriteFile(pipe, bytes.data(), DWORD(bytes.size()), &n, nullptr) &&
         ReadFile(pipe, ack, sizeof ack, &n, nullptr) && n == sizeof kAck;
}

HANDLE OpenWithRetry(const wchar_t* name) {
  for (int i = 0; i < 300; ++i) {
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
      return h;
    }
    Sleep(10);
  }
  return INVALID_HANDLE_VALUE;
}

// One end of the link played with plain pipe calls: listens on its own pipe and
// acknowledges what arrives; writes to the other side's pipe from threads of its own.
struct RawPeer {
  const wchar_t* ownName;
  const wchar_t* otherName;
  HANDLE own = INVALID_HANDLE_VALUE;
  HANDLE other = INVALID_HANDLE_VALUE;
  HANDLE received = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> ownBroken{false};
  std::atomic<bool> otherBroken{false};
  std::string pending;

  bool Listen() {
    own = CreateNamedPipeW(ownName, PIPE_ACCESS_DUPLEX,
                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024, 1024,
                           0, nullptr);
    if (own == INVALID_HANDLE_VALUE) return false;
    CloseHandle(CreateThread(nullptr, 0, Serve, this, 0, nullptr));
    return true;
  }
  bool Open() {
    other = OpenWithRetry(otherName);
    return other != INVALID_HANDLE_VALUE;
  }
  bool Send(const std::string& bytes) { return WriteAndReadAck(other, bytes); }
  // The send goes out on a thread of its own: its acknowledgement waits for a callback.
  void SendLater(const std::string& bytes) {
    pending = bytes;
    CloseHandle(CreateThread(nullptr, 0, SendPending, this, 0, nullptr));
  }
  bool SawGone() const { return ownBroken && otherBroken; }

  static DWORD WINAPI Serve(void* p) {
    RawPeer* self = static_cast<RawPeer*>(p);
    if (!ConnectNamedPipe(self->own, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      self->ownBroken = true;
      return 0;
    }
    for (;;) {
      char buffer[1024];
      DWORD n = 0;
      if (!ReadFile(self->own, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
      // A host that opens this side's pipe after the greeting: let the content side's
      // role of opening it happen here.
      DWORD written = 0;
      if (!WriteFile(self->own, kAck, sizeof kAck, &written, nullptr)) break;
      SetEvent(self->received);
    }
    self->ownBroken = true;
    return 0;
  }
  static DWORD WINAPI SendPending(void* p) {
    RawPeer* self = static_cast<RawPeer*>(p);
    if (!self->Send(self->pending)) self->otherBroken = true;
    return 0;
  }
  // After the unload: a further write to the other side's pipe must fail too.
  void ProbeOther() {
    DWORD n = 0;
    if (!WriteFile(other, "x", 1, &n, nullptr)) otherBroken = true;
  }
};

bool WaitForServiceRequest() {
  for (int i = 0; i < 1000; ++i) {
    if (!testservice::requests("/init/").empty() || !testservice::requests("/log/f/").empty())
      return true;
    Sleep(10);
  }
  return false;
}

std::string Config() {
  return "{\"compress\":false,\"url\":null,\"expire_time\":3600,\"version\":1,"
         "\"dev_app_id\":[],\"package_size\":65536,\"package_line\":100}";
}

// Host cases: the host side of the DLL, with a raw content application where one is needed.
struct Host {
  Library& lib;
  RawPeer content{kContentPipe, kHostPipe};

  bool RunServer() { return lib.Get<bool(__cdecl*)()>("IKestruneLumerin_RunServer")(); }
  // A content application that has greeted and been answered with the host's checkpoint.
  bool Link() {
    if (!content.Listen()) return Fail("listen");
    if (!RunServer() || !content.Open()) return Fail("open the host's pipe");
    if (!content.Send("kestrune")) return Fail("greet");
    if (WaitForSingleObject(content.received, 5000) != WAIT_OBJECT_0) return Fail("checkpoint");
    return true;
  }
  static bool Fail(const char* what) {
    std::printf("\ncould not %s: %lu\n", what, GetLastError());
    return false;
  }
  void RegisterReady(ReadyCallback cb) {
    lib.Get<void(__cdecl*)(ReadyCallback)>("IKestruneLumerin_RegisterOnReady")(cb);
  }
  void RegisterClose(CloseCallback cb) {
    lib.Get<void(__cdecl*)(CloseCallback)>("IKestruneLumerin_RegisterOnClose")(cb);
  }
};

void __cdecl NoteClose() {}

// Brings the library into the case's state. False when it could not.
bool Prepare(const std::string& name, Library& lib, Host& host, RawPeer& rawHost,
             bool* peerPlayed) {
  using testservice::Reply;
  if (name == "host_never_ran") {
    return lib.Get<IKestruneLumerin*(__cdecl*)()>("KestruneLumerinInstance")() != nullptr;
  }
  if (name == "host_no_peer") return host.RunServer();
  if (name == "host_peer_idle") {
    *peerPlayed = true;
    return host.Link();
  }
  if (name == "host_in_callback") {
    *peerPlayed = true;
    host.RegisterReady(SleepyHost);
    if (!host.Link()) return false;
    host.content.SendLater(Command(0));
    return WaitForSingleObject(entered, 5000) == WAIT_OBJECT_0;
  }
  if (name == "host_flush_never_answers" || name == "host_flush_answers_late" ||
      name == "host_after_flush") {
    Reply late = testservice::reply(200, Config());
    late.delayMs = name == "host_flush_never_answers" ? 60000
                   : name == "host_flush_answers_late" ? 1500
                                                       : 0;
    Reply accepted = testservice::reply(200);
    accepted.delayMs = late.delayMs;
    testservice::configure({{"/init/", {late}}, {"/log/f/", {accepted}}});
    *peerPlayed = true;
    host.RegisterClose(NoteClose);
    if (!host.Link()) return false;
    if (!host.content.Send(Command(1))) return false;  // close: the host flushes
    if (!WaitForServiceRequest()) return false;
    if (name != "host_after_flush") return true;
    for (int i = 0; i < 1000 && testservice::requests("/log/f/").empty(); ++i) Sleep(10);
    Sleep(500);  // the reply's handling and the deletes
    return !testservice::requests("/log/f/").empty();
  }
  if (name == "host_send_worker_busy") {
    if (!host.RunServer()) return false;
    auto checkpoint = lib.Get<void(__cdecl*)(int)>("IKestruneLumerin_OnCheckPoint");
    for (int i = 0; i < 2000; ++i) checkpoint(i);
    return true;
  }

  auto createSDK = lib.Get<void*(__cdecl*)()>("createSDK");
  auto connect = lib.Get<bool(__cdecl*)(void*, int)>("connect");
  if (name == "content_created") return createSDK() != nullptr;
  if (name == "content_connect_no_host") return !connect(createSDK(), 0);
  if (name == "content_close_then_unload") {
    void* sdk = createSDK();
    lib.Get<void(__cdecl*)(void*)>("notifyClose")(sdk);
    return true;
  }
  if (name == "content_in_initial_resume") {
    createSDK();
    lib.Get<int(__cdecl*)(void*, ResumeCallback)>("registerOnResumeCallback")(nullptr,
                                                                              SleepyContent);
    return WaitForSingleObject(entered, 5000) == WAIT_OBJECT_0;
  }
  if (name == "content_connected" || name == "content_in_callback") {
    *peerPlayed = true;
    if (!rawHost.Listen()) return false;
    void* sdk = createSDK();
    if (name == "content_in_callback") {
      lib.Get<int(__cdecl*)(void*, SuspendCallback)>("registerOnSuspendCallback")(nullptr,
                                                                                  SleepyContent);
    }
    if (!connect(sdk, 0)) return false;  // the greeting and the ready message reached rawHost
    if (!rawHost.Open()) return false;
    if (name == "content_connected") return rawHost.Send(Command(103));
    rawHost.SendLater(Command(100));
    return WaitForSingleObject(entered, 5000) == WAIT_OBJECT_0;
  }
  return false;
}

DWORD Unload(Library& lib) {
  const ULONGLONG start = GetTickCount64();
  FreeLibrary(lib.module);
  return DWORD(GetTickCount64() - start);
}

bool Mapped() { return GetModuleHandleW(L"KestruneLumerin.dll") != nullptr; }

// Ten rounds of load, use and unload, each side in turn; each must really unmap.
int LoadUseUnloadLoop() {
  DWORD longest = 0;
  for (int round = 0; round < 10; ++round) {
    Library lib;
    lib.module = LoadLibraryW(L"KestruneLumerin.dll");
    if (lib.module == nullptr) return std::printf("load failed in round %d\n", round), 1;
    Host host{lib};
    if (!host.RunServer()) return std::printf("RunServer failed in round %d\n", round), 1;
    lib.Get<void(__cdecl*)(int)>("IKestruneLumerin_OnCheckPoint")(round);
    longest = std::max(longest, Unload(lib));
    if (Mapped()) return std::printf("host round %d left the image mapped\n", round), 1;

    lib.module = LoadLibraryW(L"KestruneLumerin.dll");
    if (lib.module == nullptr) return std::printf("load failed in round %d\n", round), 1;
    ResetEvent(entered);
    void* sdk = lib.Get<void*(__cdecl*)()>("createSDK")();
    lib.Get<int(__cdecl*)(void*, ResumeCallback)>("registerOnResumeCallback")(nullptr,
                                                                              QuietContent);
    // A fresh image has a fresh poller: the initial resume comes again.
    if (WaitForSingleObject(entered, 5000) != WAIT_OBJECT_0)
      return std::printf("no initial resume in round %d\n", round), 1;
    lib.Get<void(__cdecl*)(void*)>("notifyClose")(sdk);
    longest = std::max(longest, Unload(lib));
    if (Mapped()) return std::printf("content round %d left the image mapped\n", round), 1;
  }
  std::printf("\nunload_ms %lu\nmapped 0\n", static_cast<unsigned long>(longest));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // A crash ends this process at once, with no debugger waiting for someone to attach.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  if (argc != 2) return 2;
  const std::string name = argv[1];
  if (name == "load_use_unload_loop") {
    if (LoadUseUnloadLoop() != 0) return 1;
  } else {
    Library lib;
    lib.module = LoadLibraryW(L"KestruneLumerin.dll");
    if (lib.module == nullptr) return 3;
    Host host{lib};
    RawPeer rawHost{kHostPipe, kContentPipe};
    bool peerPlayed = false;
    if (!Prepare(name, lib, host, rawHost, &peerPlayed)) {
      std::printf("could not prepare %s\n", name.c_str());
      return 4;
    }
    const DWORD took = Unload(lib);
    std::printf("\nunload_ms %lu\nmapped %d\n", static_cast<unsigned long>(took), Mapped() ? 1 : 0);
    if (inCallback) WaitForSingleObject(returned, kCallbackSleepMs + 2000);
    if (peerPlayed) {
      RawPeer& peer = name.rfind("host", 0) == 0 ? host.content : rawHost;
      // The broken pipes show at once; the wait only covers a slow machine.
      for (int i = 0; i < 200 && !peer.ownBroken; ++i) Sleep(10);
      peer.ProbeOther();
      std::printf("\npeer_gone %d\n", peer.SawGone() ? 1 : 0);
    }
  }
  Sleep(1500);
  std::printf("\nsurvived\n");
  return kSurvived;
}

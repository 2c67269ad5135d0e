#include "common/LibraryThread.h"

#include <atomic>
#include <new>

#include "common/Owned.h"
#include "common/SrwGuard.h"

// Each started thread has one record on the heap, in a process-wide list. The thread
// reads its procedure from the record before it runs and afterwards touches nothing but
// its "left" event; the record is freed only once that event is set and nobody holds a
// LibraryThread for it, by whoever sees that last (a start, a release, the unload).
struct LibraryThread::Record {
  Procedure procedure = nullptr;
  void* argument = nullptr;
  // kCreated until the thread claims it at its first step, or the unload does: a thread
  // that the loader has not let run yet never will before the unload is over.
  std::atomic<int> state{0};
  OwnedHandle thread;  // closed with the record
  OwnedHandle left;    // manual-reset; set by the thread as its last act; closed with the record
  bool held = true;    // a LibraryThread refers to it; under the list's lock
  Record* next = nullptr;
};

namespace {

enum : int { kCreated = 0, kRunning = 1, kNeverRan = 2 };
// How long a start lets the new thread get going; past it (the loader lock is held
// elsewhere) the thread still starts later.
constexpr int kStartWaitMs = 100;

SRWLOCK listLock = SRWLOCK_INIT;
LibraryThread::Record* records = nullptr;  // under listLock
std::atomic<bool> unloading{false};
std::atomic<bool> processExiting{false};

bool Gone(HANDLE left, HANDLE thread, DWORD timeoutMs) {
  HANDLE handles[2] = {left, thread};
  const DWORD r = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
  return r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1;
}

// True when the record's thread runs none of the library's code now or later: it has
// left, or died, or it never ran and the unload has claimed it.
bool Done(LibraryThread::Record* r, DWORD timeoutMs) {
  if (unloading.load()) {
    int expected = kCreated;
    r->state.compare_exchange_strong(expected, kNeverRan);
  }
  return r->state.load() == kNeverRan || Gone(r->left.get(), r->thread.get(), timeoutMs);
}

// Frees the records that nobody holds and whose thread has left. Under listLock.
void ReapLocked() {
  for (LibraryThread::Record** link = &records; *link != nullptr;) {
    LibraryThread::Record* r = *link;
    if (!r->held && Gone(r->left.get(), r->thread.get(), 0)) {
      *link = r->next;
      delete r;
    } else {
      link = &r->next;
    }
  }
}

// Sets the event and ends the thread without running another instruction of this image:
// once the event is set the image may be unmapped, so SetEvent is entered with
// ExitThread as its return address, and ExitThread never returns.
[[noreturn]] void SignalAndExit(HANDLE left) {
#if defined(__i386__)
  void* const setEvent = reinterpret_cast<void*>(&SetEvent);
  void* const exitThread = reinterpret_cast<void*>(&ExitThread);
  __asm__ volatile(
      "pushl $0\n\t"   // ExitThread's exit code
      "pushl $0\n\t"   // ExitThread's return address, never taken
      "pushl %0\n\t"   // SetEvent's handle
      "pushl %1\n\t"   // SetEvent's return address: ExitThread
      "jmp *%2\n\t"
      :
      : "r"(left), "r"(exitThread), "r"(setEvent)
      : "memory");
  __builtin_unreachable();
#else
#error "SignalAndExit is written for x86"
#endif
}

DWORD WINAPI Entry(void* parameter) {
  auto* record = static_cast<LibraryThread::Record*>(parameter);
  const HANDLE left = record->left.get();
  int expected = kCreated;
  if (record->state.compare_exchange_strong(expected, kRunning)) {
    record->procedure(record->argument);
  }
  SignalAndExit(left);
}

}  // namespace

LibraryThread LibraryThread::Start(Procedure procedure, void* argument) {
  if (procedure == nullptr || unloading.load()) return LibraryThread();
  Record* record = new (std::nothrow) Record;
  if (record == nullptr) return LibraryThread();
  record->procedure = procedure;
  record->argument = argument;
  record->left.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (record->left) {
    record->thread.reset(CreateThread(nullptr, 0, Entry, record, CREATE_SUSPENDED, nullptr));
  }
  if (!record->thread) {
    delete record;
    return LibraryThread();
  }
  {
    SrwGuard guard(&listLock);
    ReapLocked();
    record->next = records;
    records = record;
  }
  ResumeThread(record->thread.get());
  for (int i = 0; i < kStartWaitMs && record->state.load() == kCreated; ++i) Sleep(1);
  return LibraryThread(record);
}

LibraryThread& LibraryThread::operator=(LibraryThread&& other) noexcept {
  if (this != &other) {
    Release();
    record_ = other.record_;
    other.record_ = nullptr;
  }
  return *this;
}

LibraryThread::~LibraryThread() { Release(); }

void LibraryThread::Release() {
  if (record_ == nullptr) return;
  if (processExiting.load()) {
    record_ = nullptr;
    return;
  }
  SrwGuard guard(&listLock);
  record_->held = false;
  record_ = nullptr;
  ReapLocked();
}

bool LibraryThread::HasLeft() const { return WaitLeft(0); }

bool LibraryThread::WaitLeft(DWORD timeoutMs) const {
  return record_ == nullptr || Done(record_, timeoutMs);
}

void LibraryThread::CancelBlockingIo() const {
  if (record_ != nullptr && !HasLeft()) CancelSynchronousIo(record_->thread.get());
}

void library_threads::BeginUnload() { unloading.store(true); }

bool library_threads::ProcessExiting() { return processExiting.load(); }

void library_threads::BeginProcessExit() {
  unloading.store(true);
  processExiting.store(true);
}

bool library_threads::SettleAtUnload(const Deadline& deadline, const wchar_t* const* alsoPin) {
  unloading.store(true);
  const HANDLE process = GetCurrentProcess();
  bool neverRan = false;
  for (;;) {
    // Copies of the handles of one thread still inside, since its record may be freed
    // by another thread's release meanwhile.
    OwnedHandle left, thread;
    bool found = false;
    {
      SrwGuard guard(&listLock);
      ReapLocked();
      for (LibraryThread::Record* r = records; r != nullptr; r = r->next) {
        if (Done(r, 0)) {
          // Its first step still lies ahead, in this image.
          if (r->state.load() == kNeverRan && !Gone(r->left.get(), r->thread.get(), 0)) {
            neverRan = true;
          }
          continue;
        }
        HANDLE l = nullptr, t = nullptr;
        DuplicateHandle(process, r->left.get(), process, &l, SYNCHRONIZE, FALSE, 0);
        DuplicateHandle(process, r->thread.get(), process, &t, SYNCHRONIZE, FALSE, 0);
        left.reset(l);
        thread.reset(t);
        found = true;
        break;
      }
    }
    if (!found) break;
    if (!left || !thread || !Gone(left.get(), thread.get(), deadline.RemainingMs())) {
      neverRan = true;
      break;
    }
  }
  if (!neverRan) return true;
  // A thread is still inside, or has yet to take its first step: keep the image mapped
  // for the rest of the process.
  // The system DLLs that this image loaded go with it unless pinned too, and such a
  // thread may be inside one of them (a WinHTTP exchange waiting for the loader lock).
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&SettleAtUnload), &module);
  for (const wchar_t* const* name = alsoPin; name != nullptr && *name != nullptr; ++name) {
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, *name, &module);
  }
  return false;
}

int library_threads::LiveCount() {
  SrwGuard guard(&listLock);
  int count = 0;
  for (LibraryThread::Record* r = records; r != nullptr; r = r->next) {
    if (!Done(r, 0)) ++count;
  }
  return count;
}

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
  OwnedHandle thread;  // closed with the record
  OwnedHandle left;    // manual-reset; set by the thread as its last act; closed with the record
  bool held = true;    // a LibraryThread refers to it; under the list's lock
  Record* next = nullptr;
};

namespace {

SRWLOCK listLock = SRWLOCK_INIT;
LibraryThread::Record* records = nullptr;  // under listLock
std::atomic<bool> unloading{false};

bool Gone(HANDLE left, HANDLE thread, DWORD timeoutMs) {
  HANDLE handles[2] = {left, thread};
  const DWORD r = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
  return r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1;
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
  record->procedure(record->argument);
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
  SrwGuard guard(&listLock);
  record_->held = false;
  record_ = nullptr;
  ReapLocked();
}

DWORD LibraryThread::Id() const { return record_ ? GetThreadId(record_->thread.get()) : 0; }

bool LibraryThread::HasLeft() const { return WaitLeft(0); }

bool LibraryThread::WaitLeft(DWORD timeoutMs) const {
  return record_ == nullptr || Gone(record_->left.get(), record_->thread.get(), timeoutMs);
}

void LibraryThread::CancelBlockingIo() const {
  if (record_ != nullptr && !HasLeft()) CancelSynchronousIo(record_->thread.get());
}

bool library_threads::Unloading() { return unloading.load(); }

bool library_threads::SettleAtUnload(const Deadline& deadline) {
  unloading.store(true);
  const HANDLE process = GetCurrentProcess();
  for (;;) {
    // Copies of the handles of one thread still inside, since its record may be freed
    // by another thread's release meanwhile.
    OwnedHandle left, thread;
    bool found = false;
    {
      SrwGuard guard(&listLock);
      ReapLocked();
      for (LibraryThread::Record* r = records; r != nullptr; r = r->next) {
        if (Gone(r->left.get(), r->thread.get(), 0)) continue;
        HANDLE l = nullptr, t = nullptr;
        DuplicateHandle(process, r->left.get(), process, &l, SYNCHRONIZE, FALSE, 0);
        DuplicateHandle(process, r->thread.get(), process, &t, SYNCHRONIZE, FALSE, 0);
        left.reset(l);
        thread.reset(t);
        found = true;
        break;
      }
    }
    if (!found) return true;
    if (!left || !thread || !Gone(left.get(), thread.get(), deadline.RemainingMs())) break;
  }
  // A thread is still inside: keep the image mapped for the rest of the process.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&SettleAtUnload), &self);
  return false;
}

int library_threads::LiveCount() {
  SrwGuard guard(&listLock);
  int count = 0;
  for (LibraryThread::Record* r = records; r != nullptr; r = r->next) {
    if (!Gone(r->left.get(), r->thread.get(), 0)) ++count;
  }
  return count;
}

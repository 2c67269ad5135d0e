#pragma once

#include <windows.h>

// Every thread the library starts goes through here, so that none of them can run the
// library's code once its image is unmapped.
//
// A thread reports that it has left only after its procedure has returned, from code
// outside the image: it enters SetEvent with ExitThread as the return address. A stop
// that has seen the report may let an unload go on, even under the loader lock, where
// the thread can never finish exiting. At unload, SettleAtUnload waits for every thread
// with one bound and pins the image when one is still inside (a user callback that does
// not return), so the image stays mapped for it.
class LibraryThread {
 public:
  using Procedure = void (*)(void* argument);

  LibraryThread() = default;
  // Runs procedure(argument) on a new thread at once. Empty when the thread could not be
  // made, or when the library is unloading.
  static LibraryThread Start(Procedure procedure, void* argument);

  LibraryThread(LibraryThread&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
  LibraryThread& operator=(LibraryThread&& other) noexcept;
  LibraryThread(const LibraryThread&) = delete;
  LibraryThread& operator=(const LibraryThread&) = delete;
  // Lets go of the thread; it runs on, and its record is freed once it has left.
  ~LibraryThread();

  explicit operator bool() const { return record_ != nullptr; }
  // True once the thread runs none of the library's code any more: it has left, or it was
  // ended from outside (the process is exiting).
  bool HasLeft() const;
  // Waits until HasLeft, at most timeoutMs. True when it has left.
  bool WaitLeft(DWORD timeoutMs) const;
  // Ends a synchronous I/O call the thread is blocked in, if any.
  void CancelBlockingIo() const;

  struct Record;  // defined in the .cpp only

 private:
  explicit LibraryThread(Record* record) : record_(record) {}
  void Release();
  Record* record_ = nullptr;
};

// A point in time for a stop that spans several waits.
class Deadline {
 public:
  explicit Deadline(DWORD fromNowMs) : end_(GetTickCount64() + fromNowMs) {}
  DWORD RemainingMs() const {
    const ULONGLONG now = GetTickCount64();
    return now >= end_ ? 0 : DWORD(end_ - now);
  }
  bool Passed() const { return RemainingMs() == 0; }

 private:
  ULONGLONG end_;
};

namespace library_threads {

// The library begins to unload: no thread starts any more, and a started thread that has
// not run yet never runs its procedure.
void BeginUnload();
// Process exit: the other threads were ended wherever they were, perhaps holding a lock;
// from here on nothing waits for them or takes a lock they may hold.
bool ProcessExiting();
void BeginProcessExit();
// The library's unload: refuses new threads, waits until every library thread has left
// or the deadline has passed, and pins the image when one has not, with the modules
// named in alsoPin (a null-terminated list; those that are loaded). True when all left.
bool SettleAtUnload(const Deadline& deadline, const wchar_t* const* alsoPin = nullptr);
// How many library threads have not yet left (for tests and benchmarks).
int LiveCount();

}  // namespace library_threads

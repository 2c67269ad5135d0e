#pragma once

#include <windows.h>

// A move-only owner of one handle; Traits names its null value and how it is closed, so
// every early return releases what was opened.
template <class Traits>
class Owned {
 public:
  using Handle = typename Traits::Handle;
  Owned() = default;
  explicit Owned(Handle h) : h_(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : h_(o.release()) {}
  Owned& operator=(Owned&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Owned() { reset(); }

  Handle get() const { return h_; }
  explicit operator bool() const { return h_ != Traits::null(); }
  Handle release() {
    Handle h = h_;
    h_ = Traits::null();
    return h;
  }
  // Keeps the caller's GetLastError: a failure path may close what it opened before it
  // reports the error.
  void reset(Handle h = Traits::null()) {
    if (h_ != Traits::null()) {
      const DWORD error = GetLastError();
      Traits::close(h_);
      SetLastError(error);
    }
    h_ = h;
  }

 private:
  Handle h_ = Traits::null();
};

// Kernel handles whose "none" is null (threads, events, tokens).
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle null() { return nullptr; }
  static void close(Handle h) { CloseHandle(h); }
};
using OwnedHandle = Owned<KernelHandleTraits>;

// File and pipe handles, whose "none" is INVALID_HANDLE_VALUE.
struct FileHandleTraits {
  using Handle = HANDLE;
  static Handle null() { return INVALID_HANDLE_VALUE; }
  static void close(Handle h) { CloseHandle(h); }
};
using OwnedFile = Owned<FileHandleTraits>;

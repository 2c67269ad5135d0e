#pragma once

#include <windows.h>

#include <atomic>
#include <memory>

#include "common/Owned.h"

// One pipe handle that several threads of a link use. Every user holds a reference for
// the length of its call, and the handle is closed when the last reference goes, so no
// thread ever calls into a handle value that was closed (and may name something else by
// now). Ending the link does not wait for the users: it releases their blocked calls.
class PipeEnd {
 public:
  // server: the listening side's end, which Disconnect can cut off from its client while
  // a user still holds it.
  PipeEnd(OwnedFile handle, bool server) : handle_(std::move(handle)), server_(server) {}
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  HANDLE get() const { return handle_.get(); }

  // Ends the link on this handle for everyone: the peer sees the pipe broken at once, even
  // while a user still holds it (the server end is disconnected), and every call blocked
  // on it returns with an error.
  void Cut() {
    if (server_) DisconnectNamedPipe(handle_.get());
    CancelIoEx(handle_.get(), nullptr);
  }

 private:
  const OwnedFile handle_;  // closed with the last reference to this end
  const bool server_;
};

// A link's current handle of one kind (its own pipe, or the peer's). Replaced as the
// link comes and goes; a user loads it once and keeps using what it loaded.
class PipeSlot {
 public:
  std::shared_ptr<PipeEnd> Load() const { return std::atomic_load(&end_); }
  void Store(std::shared_ptr<PipeEnd> end) { std::atomic_store(&end_, std::move(end)); }
  // Takes end out if it is still the current one: a failing user ends only what it used.
  bool Remove(const std::shared_ptr<PipeEnd>& end) {
    std::shared_ptr<PipeEnd> expected = end;
    return std::atomic_compare_exchange_strong(&end_, &expected, std::shared_ptr<PipeEnd>());
  }
  // Takes out whatever is current (the stop).
  std::shared_ptr<PipeEnd> Take() { return std::atomic_exchange(&end_, std::shared_ptr<PipeEnd>()); }
  bool Empty() const { return Load() == nullptr; }

 private:
  std::shared_ptr<PipeEnd> end_;  // only through the atomic functions
};

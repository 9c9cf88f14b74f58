#pragma once
// A kernel handle closed when it goes out of scope; both null and INVALID_HANDLE_VALUE stand for
// "none", as the opening functions differ in which they return.

#include <windows.h>

namespace ovrim::platform::windows_impl {

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (ok()) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }  // for functions that return the handle through a pointer
  bool ok() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace ovrim::platform::windows_impl

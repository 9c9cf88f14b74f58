#pragma once
// A process attribute list that lets exactly the given handles reach a child, whatever else this
// process holds inheritable. Without it a child started with handle inheritance receives every
// inheritable handle of the process, among them the pipe ends made at the same moment on another
// thread for another child; such a pipe then reads no end until both children have ended.
#include <windows.h>
// windows.h first

#include <memory>
#include <span>
#include <vector>

#include "platform/win32_error.hpp"

namespace ovrim::platform::windows_impl {

class InheritOnly {
 public:
  // The list for these handles (each must be inheritable), or the error of the call that failed.
  static SysResult<InheritOnly> of(std::span<const HANDLE> handles);

  InheritOnly(InheritOnly&&) noexcept = default;
  InheritOnly& operator=(InheritOnly&&) noexcept = default;
  ~InheritOnly();

  // For STARTUPINFOEXW::lpAttributeList, with EXTENDED_STARTUPINFO_PRESENT.
  LPPROC_THREAD_ATTRIBUTE_LIST list() const {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.get());
  }

 private:
  InheritOnly() = default;
  // The list points at the handles, so both live on the heap and keep their place when moved.
  std::vector<HANDLE> handles_;
  std::unique_ptr<unsigned char[]> memory_;
  bool initialized_ = false;
};

}  // namespace ovrim::platform::windows_impl

#pragma once
// A process attribute list that lets exactly the given handles reach a child, whatever else this
// process holds inheritable. Without it a child started with handle inheritance receives every
// inheritable handle of the process, among them the pipe ends made at the same moment on another
// thread for another child; such a pipe then reads no end until both children have ended.
#include <windows.h>
// windows.h first

#include <memory>
#include <vector>

#include "platform/win32_error.hpp"

namespace ovrim::platform::windows_impl {

class InheritOnly {
 public:
  // The list for a child whose standard input, output and error are these inheritable handles
  // (one may serve several), or the error of the call that failed.
  static SysResult<InheritOnly> standard_streams(HANDLE input, HANDLE output, HANDLE error);

  InheritOnly(InheritOnly&&) noexcept = default;
  InheritOnly& operator=(InheritOnly&&) noexcept = default;
  ~InheritOnly();

  // The start-up information naming the three streams and this list; CreateProcessW takes it
  // with handle inheritance on and EXTENDED_STARTUPINFO_PRESENT.
  STARTUPINFOEXW startup() const;

 private:
  InheritOnly() = default;
  LPPROC_THREAD_ATTRIBUTE_LIST list() const {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.get());
  }
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  HANDLE error_ = nullptr;
  // The list points at the handles, so both live on the heap and keep their place when moved.
  std::vector<HANDLE> handles_;
  std::unique_ptr<unsigned char[]> memory_;
  bool initialized_ = false;
};

}  // namespace ovrim::platform::windows_impl

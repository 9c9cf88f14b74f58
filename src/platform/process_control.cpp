/*
 * Moves ownership of an open process: the source is left at -1, and assignment first closes the
 * target's old handle, except on self-assignment.
 */
#include "platform/process_control.hpp"

namespace ovrim::platform {

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : native_(other.native_), pid_(other.pid_), ended_code_(other.ended_code_) {
  other.native_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    close();
    native_ = other.native_;
    pid_ = other.pid_;
    ended_code_ = other.ended_code_;
    other.native_ = -1;
  }
  return *this;
}

}  // namespace ovrim::platform

// The parts of the lock both builds share; acquire and release are the system's.
#include "platform/exclusive_lock.hpp"

#include <utility>

namespace ovrim::platform {

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ExclusiveFileLock::~ExclusiveFileLock() { release(); }

}  // namespace ovrim::platform

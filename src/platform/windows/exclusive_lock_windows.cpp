#include <windows.h>

#include <string>
#include <utility>

#include "platform/exclusive_lock.hpp"

namespace ovrim::platform {

common::Result<ExclusiveFileLock> ExclusiveFileLock::acquire(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return common::make_error("busy",
                              "CreateFileW failed, error " + std::to_string(GetLastError()));
  }
  ExclusiveFileLock lock;
  lock.handle_ = reinterpret_cast<std::intptr_t>(h);
  return lock;
}

void ExclusiveFileLock::release() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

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

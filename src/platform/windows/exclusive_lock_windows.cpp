/*
 * Uses an open file handle as a lock: the share mode of zero makes further opens for reading or
 * writing fail until release() closes the handle. The file itself stays on disk.
 */
#include <windows.h>

#include <string>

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
  // Resetting to -1 makes a repeated release harmless.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace ovrim::platform

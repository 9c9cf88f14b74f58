#pragma once
// A lock between processes held by keeping one file open with no sharing. The file is created
// when absent, never truncated and never deleted; closing the handle (or ending the process)
// releases the lock.
#include <cstdint>
#include <filesystem>

#include "common/result.hpp"

namespace ovrim::platform {

class ExclusiveFileLock {
 public:
  ExclusiveFileLock() = default;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
  ~ExclusiveFileLock();

  // Opens `path` for writing with no sharing, at once: when another holder (in this process or
  // another) has it open, or it cannot be opened at all, the result is "busy". A final link is
  // not followed.
  static common::Result<ExclusiveFileLock> acquire(const std::filesystem::path& path);

  bool held() const { return handle_ != -1; }
  void release();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace ovrim::platform

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/exclusive_lock.hpp"

namespace ovrim::platform {

// Windows refuses a second open of a file opened with share mode 0; on Linux a non-blocking
// exclusive flock on each open description gives the same answer, also inside one process.
common::Result<ExclusiveFileLock> ExclusiveFileLock::acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return common::make_error("busy", "open failed, errno " + std::to_string(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return common::make_error("busy", "flock failed, errno " + std::to_string(error));
  }
  ExclusiveFileLock lock;
  lock.handle_ = fd;
  return lock;
}

void ExclusiveFileLock::release() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace ovrim::platform

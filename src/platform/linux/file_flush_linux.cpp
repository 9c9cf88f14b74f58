/*
 * Opens an existing file, refusing a symbolic link as its last part, and fsyncs it; a missing file
 * gives kNotFound.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_flush.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::platform {

common::Status flush_file_to_disk(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return common::make_error(error == ENOENT ? kNotFound : "storageUnavailable",
                              "open failed, errno " + std::to_string(error));
  }
  const bool ok = ::fsync(fd) == 0;
  // Saved first, as close may change errno.
  const int error = errno;
  ::close(fd);
  if (!ok)
    return common::make_error("storageUnavailable", "fsync failed, errno " + std::to_string(error));
  return {};
}

}  // namespace ovrim::platform

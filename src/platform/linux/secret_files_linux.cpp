/*
 * Reads a file into memory through one descriptor. Type and size are checked on that descriptor,
 * not on the name, so replacing the name after the open cannot change which file is read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/secret_files.hpp"

namespace ovrim::platform {

namespace {

constexpr std::size_t kReadChunk = 65536;

common::Error open_error(int error) {
  std::string_view code = "storageUnavailable";
  if (error == ENOENT) code = "notFound";
  // ELOOP: the name is a symbolic link, which O_NOFOLLOW refuses to open.
  if (error == ELOOP || error == EACCES || error == EPERM) code = "permissionDenied";
  return common::make_error(code, "open failed, errno " + std::to_string(error));
}

}  // namespace

common::Result<SecretFileRead> read_secret_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes) {
  // O_NONBLOCK keeps a FIFO placed under the name from stalling the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return open_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return common::make_error("storageUnavailable", "fstat failed, errno " + std::to_string(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::make_error("permissionDenied", "not a plain file");
  }
  SecretFileRead out;
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Too large is not an error here: the caller gets the real size with empty bytes and has to
  // compare size with its limit.
  if (out.size > max_bytes) {
    ::close(fd);
    return out;
  }
  out.bytes.reserve(static_cast<std::size_t>(out.size));
  std::size_t filled = 0;
  while (filled < max_bytes) {
    // The end is found by read, not by st_size, since the file may change meanwhile. The last
    // request shrinks to the limit: with max_bytes 70000, full reads ask for 65536 and then 4464.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, max_bytes - filled));
    out.bytes.resize(filled + want);
    const ssize_t n = ::read(fd, out.bytes.data() + filled, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return common::make_error("storageUnavailable",
                                "read failed, errno " + std::to_string(error));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Drops the part of the last chunk that read did not fill.
  out.bytes.resize(filled);
  ::close(fd);
  return out;
}

}  // namespace ovrim::platform

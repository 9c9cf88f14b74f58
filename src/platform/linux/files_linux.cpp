#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error_codes.hpp"
#include "platform/files.hpp"

namespace ovrim::platform {

namespace {

common::Status failure(std::string_view step) {
  return common::make_error(kStorageUnavailable, std::string("write_atomic: ") + std::string(step) +
                                                     " failed, errno " + std::to_string(errno));
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // a write that accepts nothing would loop forever
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename itself durable: the folder's entry is on disk once its fsync returns.
bool sync_folder(const std::filesystem::path& folder) {
  const std::string name = folder.empty() ? std::string(".") : folder.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Creates the temporary file, fills and flushes it; it is closed on return.
common::Status fill_temporary(const std::string& temporary, std::span<const std::uint8_t> bytes) {
  const int fd =
      ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure("create");
  common::Status status;
  if (!write_all(fd, bytes)) {
    status = failure("write");
  } else if (::fsync(fd) != 0) {
    status = failure("flush");
  }
  if (::close(fd) != 0 && status.ok()) status = failure("close");
  if (!status.ok()) ::unlink(temporary.c_str());
  return status;
}

}  // namespace

common::Status write_atomic(const std::filesystem::path& target,
                            std::span<const std::uint8_t> bytes) {
  if (!target.has_filename()) return common::make_error(kStorageUnavailable, "no file name");
  const std::filesystem::path temporary = temporary_path_for(target);
  const std::string temporary_name = temporary.string();
  if (auto status = fill_temporary(temporary_name, bytes); !status.ok()) return status;
  if (::rename(temporary_name.c_str(), target.c_str()) != 0) {
    common::Status status = failure("rename");
    ::unlink(temporary_name.c_str());
    return status;
  }
  // The new content is in place; report a failed folder flush, as the replacement may not
  // survive a crash.
  if (!sync_folder(target.parent_path())) return failure("folder flush");
  return {};
}

common::Status move_file_replacing(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failure("move");
  if (!sync_folder(to.parent_path())) return failure("folder flush");
  return {};
}

}  // namespace ovrim::platform

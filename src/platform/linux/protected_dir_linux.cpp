/*
 * Creates folders that only root can change and checks existing paths against the same rule.
 * Creation ends in verify_protected_path, so a folder that was already there passes only if it
 * meets the rule a new one must meet. Only the named object is examined, not the folders above it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error_codes.hpp"
#include "platform/protected_dir.hpp"

namespace ovrim::platform {

namespace {

// The account the service runs as; it stands for SYSTEM and Administrators.
constexpr uid_t kProtectedOwner = 0;

common::Error errno_error(std::string_view code, std::string_view step) {
  return common::make_error(code, std::string(step) + " failed, errno " + std::to_string(errno));
}

}  // namespace

common::Status verify_protected_path(const std::filesystem::path& path) {
  // O_PATH | O_NOFOLLOW opens a final symbolic link itself, so it is seen and refused below.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_error(kPermissionDenied, "open");
  struct stat st {};
  // Queries the opened object rather than the path again, so link, owner and mode all describe the
  // same thing.
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) return errno_error(kPermissionDenied, "fstat");
  if (S_ISLNK(st.st_mode)) return common::make_error(kPermissionDenied, "a symbolic link");
  if (st.st_uid != kProtectedOwner) return common::make_error(kPermissionDenied, "foreign owner");
  // Read access for others is allowed: 0755 passes, while 0770 fails on the group write bit 0020.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return common::make_error(kPermissionDenied, "writable by group or others");
  }
  return {};
}

common::Status create_protected_directory(const std::filesystem::path& path) {
  // An existing entry is no failure yet; the checks below decide whether it will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno_error(kStorageUnavailable, "mkdir");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_error(kStorageUnavailable, "lstat");
  // lstat does not follow links, so a link to a directory is refused here as well.
  if (!S_ISDIR(st.st_mode)) return common::make_error(kPermissionDenied, "not a plain directory");
  if (auto status = verify_protected_path(path); !status.ok()) {
    return common::make_error(kPermissionDenied, status.error().detail);
  }
  return {};
}

}  // namespace ovrim::platform

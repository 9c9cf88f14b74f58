/*
 * Makes a folder of mode 0700 for the current user or accepts one that is already private, without
 * ever changing the rights of what it finds.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error_codes.hpp"
#include "platform/user_private_dir.hpp"

namespace ovrim::platform {

namespace {

common::Error private_dir_error(std::string_view step) {
  return common::make_error(kStorageUnavailable,
                            std::string(step) + " failed, errno " + std::to_string(errno));
}

}  // namespace

common::Status create_user_private_directory(const std::filesystem::path& path) {
  // mkdir makes only the last component, so a missing parent is an error.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return private_dir_error("mkdir");
  struct stat st {};
  // lstat does not follow links, so even a link to a private folder is refused.
  if (::lstat(path.c_str(), &st) != 0) return private_dir_error("lstat");
  if (!S_ISDIR(st.st_mode)) return common::make_error(kPermissionDenied, "not a plain directory");
  // uid 0 stands for SYSTEM, which may own the folder as it may on Windows.
  if (st.st_uid != ::getuid() && st.st_uid != 0) {
    return common::make_error(kPermissionDenied, "owned by another user");
  }
  if ((st.st_mode & 077) != 0) {
    return common::make_error(kPermissionDenied, "open to group or others");
  }
  return {};
}

}  // namespace ovrim::platform

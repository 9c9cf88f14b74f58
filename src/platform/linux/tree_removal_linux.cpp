#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/errno_win32.hpp"
#include "platform/tree_removal.hpp"

namespace ovrim::platform {

namespace {

// Removes `name` in the folder open as `parent_fd`. Folders are entered through descriptors
// opened with O_NOFOLLOW relative to their parent, so a link swapped in is never followed.
int remove_entry(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOTDIR && errno != ELOOP) return errno;
    return ::unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;  // a file or a link
  }
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  int error = 0;
  for (const auto& child : names) {
    error = remove_entry(::dirfd(folder), child.c_str());
    if (error != 0 && error != ENOENT) break;
    error = 0;
  }
  ::closedir(folder);
  if (error != 0) return error;
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

Win32Error remove_folder_tree(const std::filesystem::path& folder) {
  const auto parent =
      folder.parent_path().empty() ? std::filesystem::path(".") : folder.parent_path();
  const std::string name = folder.filename().string();
  if (name.empty() || name == "." || name == "..") return kErrorInvalidParameter;
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return linux_impl::win32_error_from_errno(errno);
  const int error = remove_entry(parent_fd, name.c_str());
  ::close(parent_fd);
  return linux_impl::win32_error_from_errno(error);
}

}  // namespace ovrim::platform

/*
 * Walks from a base folder down to a wanted one, holding a descriptor for the current folder and
 * opening the next name relative to it. Missing folders are made on the way, and each one is
 * checked through its own descriptor before the walk goes deeper. The walk stops at the first
 * failure, and folders made before that stay in place.
 */
#include "platform/linux/system_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ovrim::platform::linux_impl {

namespace {

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
common::Error refused(const std::string& why) {
  return common::make_error("permissionDenied", why + ", errno " + std::to_string(errno));
}

// Closes the descriptor it holds when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, perhaps after the number had been given to
  // another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens (making it first when missing) the folder `name` inside `parent`, never through a link.
int open_child(int parent, const std::string& name, mode_t mode, bool& made) {
  made = false;
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (::mkdirat(parent, name.c_str(), mode) == 0) {
    // EEXIST means that somebody else made the entry since the first open. `made` then stays
    // false, so its mode is left alone and the caller's checks decide.
    made = true;
  } else if (errno != EEXIST) {
    return -1;
  }
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

common::Status ensure_owned_folder(const std::filesystem::path& base,
                                   const std::filesystem::path& folder, mode_t mode) {
  // Compares text only, without touching the disk: for base /r, the folder /r/a/../b gives "b",
  // while /s gives "../s" and is refused in the loop.
  const auto relative = folder.lexically_normal().lexically_relative(base.lexically_normal());
  if (relative.empty() || relative == ".") return common::make_error("permissionDenied", "no path");
  Fd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return refused("open base");
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") {
      return common::make_error("permissionDenied", "path leaves its base");
    }
    bool made = false;
    const int next = open_child(current.get(), name, mode, made);
    if (next < 0) return refused("open " + name);
    // Closes the parent, which is no longer needed now that the child is open.
    current.reset(next);
    // A new folder gets exactly its mode, whatever the umask took away or left.
    if (made && ::fchmod(current.get(), mode) != 0) return refused("chmod " + name);
    struct stat st {};
    // Asking the descriptor rather than the path means that the folder checked is the one the walk
    // continues from, even if the name is swapped meanwhile.
    if (::fstat(current.get(), &st) != 0) return refused("stat " + name);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
      return common::make_error("permissionDenied", name + " is not a folder of this account");
    }
  }
  return {};
}

}  // namespace ovrim::platform::linux_impl

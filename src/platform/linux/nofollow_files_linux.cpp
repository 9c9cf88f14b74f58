/*
 * Reads, lists, creates, appends to and removes files without following a symbolic link in the
 * last part of a path. A failed system call goes through errno_error, which turns errno into an
 * error code, so errno has to survive any cleanup done before that call. Path queries and file
 * reads share attributes_of, so both describe an object by the same rules. AppendFile keeps its
 * descriptor in handle_ from create_new until close.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/error_codes.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::platform {

namespace {

// Copies errno first, because building the message could change it. Only ENOENT becomes kNotFound;
// any other cause becomes kStorageUnavailable.
common::Error errno_error(std::string_view step) {
  const int error = errno;
  return common::make_error(error == ENOENT ? kNotFound : kStorageUnavailable,
                            std::string(step) + " failed, errno " + std::to_string(error));
}

// Fills the attributes from a stat result. A FIFO, socket or device is none of regular file,
// directory or link, so it counts as special.
PathAttributes attributes_of(const struct stat& st) {
  PathAttributes out;
  out.is_directory = S_ISDIR(st.st_mode);
  out.is_link = S_ISLNK(st.st_mode);
  out.is_special = !S_ISREG(st.st_mode) && !out.is_directory && !out.is_link;
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Seconds from 1601 to 1970, in the Windows file time's 100 ns units.
  constexpr std::int64_t kEpochDelta = 11644473600;
  const std::int64_t seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) + kEpochDelta;
  // A time before 1601 leaves last_write at its default. For example, 0 s and 500 ns after the
  // 1970 epoch give 11644473600 * 10000000 + 5 = 116444736000000005.
  if (seconds >= 0) {
    out.last_write = static_cast<std::uint64_t>(seconds) * 10000000u +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100u;
  }
  return out;
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

common::Result<PathAttributes> read_path_attributes(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_error("lstat");
  return attributes_of(st);
}

// Names come back in the order the folder yields them, unsorted and without "." and "..".
common::Result<std::vector<std::string>> list_folder_names(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errno_error("opendir");
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // Kept aside because closedir may overwrite errno; it is put back below for errno_error.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    errno = error;
    return errno_error("readdir");
  }
  return names;
}

// A file that is already gone counts as removed. unlink takes away a link itself, not its target.
common::Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error("unlink");
  return {};
}

common::Result<AppendFile> AppendFile::create_new(const std::filesystem::path& path) {
  // O_EXCL makes the call fail if anything has this name, even a dangling link. Mode 0600 limits
  // the new file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error("open");
  AppendFile file;
  file.handle_ = fd;
  return file;
}

// write may take only part of the data, so the span shrinks by what was taken: if 4 of 10 bytes go
// out, the next round offers the other 6. After a failure, the bytes already written stay in the
// file.
common::Status AppendFile::write_all(std::span<const std::uint8_t> bytes) {
  if (!is_open()) return common::make_error(kStorageUnavailable, "file not open");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // a write that accepts nothing would loop forever
      return errno_error("write");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void AppendFile::close() {
  // handle_ becomes -1 before the descriptor is closed, so the old number is not kept for later
  // use.
  if (is_open()) ::close(fd_of(std::exchange(handle_, -1)));
}

common::Result<FileRead> read_file_nofollow(const std::filesystem::path& path,
                                            std::uint64_t max_bytes) {
  // O_NONBLOCK keeps a FIFO placed under a file's name from stalling the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno_error("open");
  // Everything below works on the open descriptor, so the attributes and the bytes belong to the
  // same object even if the path is replaced meanwhile.
  FileRead out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto error = errno_error("fstat");
    ::close(fd);
    return error;
  }
  out.attributes = attributes_of(st);
  // Only regular files are read; a directory or FIFO returns its attributes and no bytes.
  if (S_ISREG(st.st_mode)) {
    char buffer[65536];
    // A file longer than max_bytes is cut there without an error. With a limit of 100000, the
    // reads ask for at most 65536 and then 34464 bytes.
    while (out.bytes.size() < max_bytes) {
      const std::uint64_t want =
          std::min<std::uint64_t>(sizeof buffer, max_bytes - out.bytes.size());
      const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(want));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto error = errno_error("read");
        ::close(fd);
        return error;
      }
      if (n == 0) break;
      out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace ovrim::platform

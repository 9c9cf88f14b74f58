#pragma once
// File access that never follows a final link (a symbolic link, junction or other reparse point):
// attributes of the path itself, folder listings, append-only files shared with readers, and
// bounded reads. Failures carry "storageUnavailable" (or "notFound" where noted); the detail
// holds the system's error number and stays in the process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ovrim::platform {

inline constexpr std::string_view kNotFound = "notFound";

struct PathAttributes {
  bool is_directory = false;
  bool is_link = false;  // a symbolic link, or on Windows any reparse point
  // Neither a plain file, a folder nor a link: a FIFO, socket or device. Its content is never
  // read.
  bool is_special = false;
  std::uint64_t size = 0;
  // The last write, as a Windows file time (100 ns units since 1601); none when the system
  // gives no usable time.
  std::optional<std::uint64_t> last_write = std::nullopt;

  // A plain file: neither a folder, a link nor a special file. Only such a file's content is read.
  bool is_regular_file() const { return !is_directory && !is_link && !is_special; }
};

// Milliseconds since 1970-01-01 UTC (negative before) of a last-write time as PathAttributes
// holds it.
inline std::int64_t file_time_to_unix_ms(std::uint64_t file_time) {
  return static_cast<std::int64_t>(file_time / 10000) - std::int64_t{11644473600000};
}

// The attributes of the path itself; a final link is reported, not followed. A path that does not
// exist gives "notFound".
common::Result<PathAttributes> read_path_attributes(const std::filesystem::path& path);

// The names in a folder ("." and ".." left out), as UTF-8 bytes; on Windows a name that is not
// valid UTF-16 is left out. An empty folder gives an empty list.
common::Result<std::vector<std::string>> list_folder_names(const std::filesystem::path& folder);

// Deletes a file; one that does not exist counts as deleted.
common::Status remove_file(const std::filesystem::path& path);

// A file created for appending. Other processes may read, write and delete it while it is open.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile();

  // Creates a new file; fails when anything already has that name.
  static common::Result<AppendFile> create_new(const std::filesystem::path& path);

  bool is_open() const;
  // Writes every byte, repeating the system call as needed. Nothing is forced to the disk.
  common::Status write_all(std::span<const std::uint8_t> bytes);
  void close();

 private:
  std::intptr_t handle_ = -1;
};

// A file read without following a final link.
struct FileRead {
  PathAttributes attributes;  // read from the open file
  std::string bytes;          // empty for a directory or a link; otherwise at most max_bytes
};

// Opens the path itself for reading (shared for reading, writing and deletion), reads its
// attributes from the open file and, when it is a plain file, at most `max_bytes` of its content.
common::Result<FileRead> read_file_nofollow(const std::filesystem::path& path,
                                            std::uint64_t max_bytes);

}  // namespace ovrim::platform

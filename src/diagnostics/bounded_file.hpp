#pragma once
// The one way the diagnostics library reads a file from disk: a regular file of bounded size that
// no link, junction or mount point leads to, at any level of its path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace ovrim::diagnostics {

enum class OpenFailure {
  kNotFound,          // the file or one of its folders does not exist
  kPermissionDenied,  // a link or other reparse point somewhere on the path
  kInvalidData,       // a directory, a link, or larger than the bound
  kSystem,            // any other failure of the system; `system_code` below
};

struct BoundedFile {
  // At most max_bytes + 1 bytes: the file may grow after its size was checked, and the caller
  // applies its own bound to what it reads.
  std::string bytes;
  // Read from the open file: milliseconds since 1970-01-01 UTC, nothing when not known.
  std::optional<std::int64_t> last_write_unix_ms;
};

struct OpenError {
  OpenFailure kind = OpenFailure::kSystem;
};

using BoundedOpen = std::variant<BoundedFile, OpenError>;

// Checks the path and each of its parents without following links, opens the file itself
// (shared for reading, writing and deletion), checks the open file and reads it.
BoundedOpen open_bounded_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace ovrim::diagnostics

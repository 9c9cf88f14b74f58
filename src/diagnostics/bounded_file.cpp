#include "diagnostics/bounded_file.hpp"

#include "platform/nofollow_files.hpp"

namespace ovrim::diagnostics {

namespace {

OpenError failure_of(const common::Error& error) {
  return OpenError{error.code == platform::kNotFound ? OpenFailure::kNotFound
                                                     : OpenFailure::kSystem};
}

// Every level of the path, the path itself first, read without following a link.
std::variant<std::monostate, OpenError> check_path_levels(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (;;) {
    const auto attributes = platform::read_path_attributes(current);
    if (!attributes.ok()) return failure_of(attributes.error());
    if (attributes->is_link) return OpenError{OpenFailure::kPermissionDenied};
    std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::monostate{};
    current = std::move(parent);
  }
}

}  // namespace

BoundedOpen open_bounded_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  if (auto checked = check_path_levels(path); std::holds_alternative<OpenError>(checked)) {
    return std::get<OpenError>(checked);
  }
  // One byte past the bound tells a file that grew past it since the size check below.
  auto read = platform::read_file_nofollow(path, max_bytes + 1);
  if (!read.ok()) return failure_of(read.error());
  const auto& attributes = read->attributes;
  if (attributes.is_directory || attributes.is_link || attributes.size > max_bytes) {
    return OpenError{OpenFailure::kInvalidData};
  }
  std::optional<std::int64_t> written;
  if (read->attributes.last_write)
    written = platform::file_time_to_unix_ms(*read->attributes.last_write);
  return BoundedFile{std::move(read->bytes), written};
}

}  // namespace ovrim::diagnostics

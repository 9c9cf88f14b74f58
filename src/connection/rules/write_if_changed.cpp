/*
 * Skips the write when the protection check and the byte comparison both pass; otherwise, also
 * when the file cannot be read, it is replaced atomically.
 */
#include "connection/rules/write_if_changed.hpp"

#include <cstdint>
#include <span>

#include "platform/files.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/protected_dir.hpp"

namespace ovrim::connection {
namespace {

bool holds_exactly(const std::filesystem::path& path, std::string_view bytes) {
  const auto read = platform::read_file_nofollow(path, bytes.size());
  if (!read) return false;
  const auto& attributes = read->attributes;
  // A file longer than `bytes` fails the size comparison even if the part that was read is
  // identical.
  return !attributes.is_directory && !attributes.is_link && attributes.size == bytes.size() &&
         read->bytes == bytes;
}

}  // namespace

common::Status write_if_changed(const std::filesystem::path& path, std::string_view bytes) {
  if (platform::verify_protected_path(path) && holds_exactly(path, bytes)) return {};
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // Callers see one error code for a failed write, with the platform's detail kept.
  if (auto written = platform::write_atomic(path, std::span(data, bytes.size())); !written) {
    return common::make_error("storageUnavailable", written.error().detail);
  }
  return {};
}

}  // namespace ovrim::connection

#include "connection/config/file_read.hpp"

#include "platform/nofollow_files.hpp"

namespace ovrim::connection {

std::optional<std::string> read_file_prefix(const std::filesystem::path& file,
                                            std::size_t max_bytes) {
  // Opened without following a link and without waiting on a FIFO; only a regular file is read.
  auto read = platform::read_file_nofollow(file, max_bytes);
  if (!read) return std::nullopt;
  const auto& attributes = read->attributes;
  if (!attributes.is_regular_file()) return std::nullopt;
  return std::move(read->bytes);
}

}  // namespace ovrim::connection

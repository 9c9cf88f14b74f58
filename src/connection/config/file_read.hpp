#pragma once
// Reading small files that only speed things up or hold a saved value: every failure is simply
// "nothing", never an exception.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace ovrim::connection {

// The file's first `max_bytes` bytes (all of it when shorter), or nothing when it is not a regular
// file (a folder, a link, a FIFO or device), is missing or cannot be read.
std::optional<std::string> read_file_prefix(const std::filesystem::path& file,
                                            std::size_t max_bytes);

}  // namespace ovrim::connection

#pragma once
// Test support: files planted for a test and looked at afterwards, links never followed when
// asking whether something is there.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace ovrim::platform::testing {

// Writes `text` to `path`, creating the folders above it.
inline void plant_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The whole content, or empty when the file cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Something, a dangling link included, has that name.
inline bool present(const std::filesystem::path& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

}  // namespace ovrim::platform::testing

/*
 * Works back from the fixed 22-byte end record to the directory and from there to each member's
 * data, so it suits only archives without comments or extra fields, as build_stored_zip writes
 * them.
 */
#pragma once
// Reads the members of a stored archive back for tests, through its central directory.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace ovrim::diagnostics::testing {

using Members = std::vector<std::pair<std::string, std::string>>;

inline std::uint32_t le(const std::string& s, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

inline Members read_stored_zip(const std::string& zip) {
  Members members;
  const auto end = zip.size() - 22;
  const auto count = le(zip, end + 10, 2);
  std::size_t at = le(zip, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto size = le(zip, at + 24, 4);
    const auto name_length = le(zip, at + 28, 2);
    const auto offset = le(zip, at + 42, 4);
    const auto local_name_length = le(zip, offset + 26, 2);
    // For a single member "a.txt" holding "hi", the entry is at 37 and the content at 0 + 30 + 5 =
    // 35, length 2.
    members.emplace_back(zip.substr(at + 46, name_length),
                         zip.substr(offset + 30 + local_name_length, size));
    at += 46 + name_length;
  }
  return members;
}

inline std::string read_whole(const std::string& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ovrim::diagnostics::testing

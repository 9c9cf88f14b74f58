/*
 * Gives the journal tests exact bytes on disk and a clock that moves only by hand.
 */
#pragma once
// Helpers shared by the journal's tests: a temporary folder, file contents and fixed instants.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::connection::journal::testing {

namespace fs = std::filesystem;

// 2024-03-01 12:00:00 UTC in milliseconds since 1970.
inline constexpr std::uint64_t kNowMs = 1'709'294'400'000;
inline constexpr std::uint64_t kDayMs = 86'400'000;

// The monotonic time starts at 1000 hours whatever `ms` is, so only the wall clock depends on the
// argument.
inline common::ManualClock clock_at(std::uint64_t ms) {
  return common::ManualClock(common::Clock::MonotonicTime{} + std::chrono::hours(1000),
                             common::Clock::SystemTime{} + std::chrono::milliseconds(ms));
}

using platform::testing::TempFolder;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces existing content. In binary mode a line feed stays one byte on Windows, which the tests
// of byte limits rely on.
inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    // Only a last line without a line feed gets here; "a\n" gives one line, not a second empty
    // one.
    if (end == std::string::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

// The text must be a valid UUID, as the result is dereferenced directly.
inline common::Uuid uuid_of(const char* text) { return *common::parse_uuid(text); }

}  // namespace ovrim::connection::journal::testing

/*
 * Parses three-part version text into numbers and uses that to decide whether an offer is newer
 * than the running build.
 */
#include "updater/release_version.hpp"

#include <array>

#include "updater/codes.hpp"

namespace ovrim::updater {

namespace {
// Limits a part to 999999, so the sum below cannot overflow 32 bits.
constexpr std::size_t kMaxPartDigits = 6;
}

common::Result<ReleaseVersion> parse_release_version(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fourth part is refused here, as is the empty one in "1.2."; "1.2" leaves the loop with
    // index 2 and fails after it.
    if (index == parts.size() || part.empty() || part.size() > kMaxPartDigits ||
        (part.size() > 1 && part[0] == '0')) {
      return common::make_error(kUpdateInvalid, "release version");
    }
    std::uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return common::make_error(kUpdateInvalid, "digit");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    parts[index++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != parts.size()) return common::make_error(kUpdateInvalid, "parts");
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

// False if either text does not parse. Parts compare as numbers, so 0.10.0 is newer than 0.4.5.
bool newer_than_running(std::string_view offered) {
  const auto mine = parse_release_version(kRunningVersion);
  const auto theirs = parse_release_version(offered);
  return mine.ok() && theirs.ok() && *theirs > *mine;
}

}  // namespace ovrim::updater

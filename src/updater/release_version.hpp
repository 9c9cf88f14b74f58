#pragma once
// Release versions MAJOR.MINOR.PATCH and their order.
#include <compare>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::updater {

// The version of this build; offers are compared against it.
inline constexpr std::string_view kRunningVersion = "0.4.5";

struct ReleaseVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// Exactly three parts split at "."; each part is 1 to 6 ASCII digits with no leading zero unless
// it is "0". Failure: "updateInvalid".
common::Result<ReleaseVersion> parse_release_version(std::string_view text);

// True when `offered` parses and is newer than this build's version.
bool newer_than_running(std::string_view offered);

}  // namespace ovrim::updater

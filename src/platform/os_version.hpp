#pragma once
// The version of the running operating system as "major.minor.build" in decimal.
//
// Windows: the kernel's own version query (not the compatibility-shimmed one), so Windows 11 reads
// as "10.0.22631". Linux stand-in: the first three numbers of the kernel release.

#include <optional>
#include <string>
#include <string_view>

namespace ovrim::platform {

// Nothing when the system cannot be asked.
std::optional<std::string> os_version_text();

// The first up to three dot-separated decimal numbers at the start of `release` ("6.1.0-18-amd64"
// gives "6.1.0", "5.10" gives "5.10"); nothing when it does not start with a digit.
std::optional<std::string> leading_version_numbers(std::string_view release);

}  // namespace ovrim::platform

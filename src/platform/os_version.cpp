/*
 * Cuts a release text down to its leading dotted numbers.
 */
#include "platform/os_version.hpp"

namespace ovrim::platform {

std::optional<std::string> leading_version_numbers(std::string_view release) {
  std::string out;
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = i;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') ++i;
    if (i == start) break;
    // The dot is added only once digits follow it, so "3." gives "3" and not "3.".
    if (part > 0) out.push_back('.');
    out.append(release.substr(start, i - start));
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace ovrim::platform

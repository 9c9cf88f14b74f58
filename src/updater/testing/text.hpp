#pragma once
// Joins texts. Tests use it instead of chains of "literal" + std::string temporaries, on which
// GCC 12 at -O3 reports a false overlap (-Wrestrict).
#include <initializer_list>
#include <string>
#include <string_view>

namespace ovrim::updater::testing {

inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace ovrim::updater::testing

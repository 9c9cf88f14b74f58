#pragma once
// Text helpers for names, which compare without regard to ASCII case.

#include <string>
#include <string_view>

namespace ovrim::engine {

// The text with A-Z turned to a-z; other bytes unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A host name as rules compare it: lower case, without its final dot.
inline std::string rule_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return ascii_lower(name);
}

}  // namespace ovrim::engine

#pragma once
// The compiled public-suffix rules, generated at build time from the list's text.

#include <cstdint>
#include <span>
#include <string_view>

namespace ovrim::publicsuffix::detail {

enum RuleFlag : std::uint8_t {
  kNormal = 1,     // the base itself is a public suffix
  kWildcard = 2,   // every name of one label in front of the base is a public suffix
  kException = 4,  // the base is not a public suffix, although a wildcard covers it
};

struct Rule {
  std::string_view base;  // lower-case ASCII labels joined by "."
  std::uint8_t flags;
};

// All rules, sorted by the bytes of `base`; every base appears once.
std::span<const Rule> rules();

}  // namespace ovrim::publicsuffix::detail

/*
 * Looks up DNS record types and response codes by exact, case-sensitive spelling, each in a small
 * table fixed at compile time. The first function stores the number beside the name, while the
 * second uses the position in the table as the number.
 */
#include "engine/core/dns_names.hpp"

#include <array>
#include <utility>

namespace ovrim::engine {

std::optional<std::uint16_t> dns_type_from_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 12> kTypes{{
      {"A", 1},
      {"NS", 2},
      {"CNAME", 5},
      {"SOA", 6},
      {"PTR", 12},
      {"MX", 15},
      {"TXT", 16},
      {"AAAA", 28},
      {"SRV", 33},
      {"SVCB", 64},
      {"HTTPS", 65},
      {"ANY", 255},
  }};
  for (const auto& [n, v] : kTypes) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> dns_rcode_from_name(std::string_view name) {
  // The order is the mapping: NXDOMAIN sits at index 3, so it yields 3.
  static constexpr std::array<std::string_view, 6> kCodes{"NOERROR",  "FORMERR", "SERVFAIL",
                                                          "NXDOMAIN", "NOTIMP",  "REFUSED"};
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace ovrim::engine

/*
 * Translates back-end kinds to their stored names and back through one table, in which a name's
 * position equals its enumerator's value.
 */
#include "connection/config/adapter_kind.hpp"

#include <array>

namespace ovrim::connection {

namespace {

constexpr std::array<std::string_view, 4> kNames = {"wireGuardUserspace", "wireGuardGo",
                                                    "wireGuardNt", "vlessReality"};

}  // namespace

std::string_view adapter_kind_name(AdapterKind kind) {
  // The mask keeps the index inside the table only while it has exactly four entries.
  return kNames[static_cast<std::size_t>(kind) & 3];
}

std::optional<AdapterKind> adapter_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<AdapterKind>(i);
  }
  return std::nullopt;
}

}  // namespace ovrim::connection

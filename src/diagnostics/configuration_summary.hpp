#pragma once
// The live application state reduced to a few configuration facts, each a flag, a word from a
// fixed vocabulary or a text of a narrow form. The only route by which that state enters an export.

#include "common/json.hpp"

namespace ovrim::diagnostics {

inline constexpr std::size_t kMaxIdentifierBytes = 512;
inline constexpr std::size_t kMaxOsVersionLength = 64;

// An object of the keys of `state` that pass their rules; {} for anything but an object.
// With `include_identifiers`, "subject", "username" and "deviceID" are kept too.
common::json::Value configuration_summary(const common::json::Value& state,
                                          bool include_identifiers);

}  // namespace ovrim::diagnostics

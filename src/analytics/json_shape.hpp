#pragma once

// Helpers the analytics readers share when a stored or received JSON record is checked.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::analytics {

// The error every reader returns for a record whose JSON does not have the expected shape.
inline common::Error refused(std::string_view why) {
  return common::make_error(common::json::kInvalidJson, why);
}

// A JSON integer that fits a signed 64-bit value; nullopt for anything else.
inline std::optional<std::int64_t> signed_integer(const common::json::Value& v) {
  if (v.type() == common::json::Type::Negative) return v.as_negative();
  if (v.is_unsigned() &&
      v.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.as_unsigned());
  }
  return std::nullopt;
}

}  // namespace ovrim::analytics

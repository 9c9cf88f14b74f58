#pragma once
// Changing one member of a JSON object in place.

#include <string_view>

#include "common/json.hpp"

namespace ovrim::diagnostics {

// Replaces the member `key` of `object` (an object) or adds it.
void set_member(common::json::Value& object, std::string_view key, common::json::Value value);
// The member `key` of `object` (an object), or nullptr.
common::json::Value* find_member(common::json::Value& object, std::string_view key);
// Removes the member `key` and gives its value (null when there was none).
common::json::Value take_member(common::json::Value& object, std::string_view key);
// The member `key` of `object`, or nullptr when there is none or `object` is not an object.
inline const common::json::Value* member_of(const common::json::Value& object,
                                            std::string_view key) {
  return object.find(key);
}
// The text under `key`, or an empty view when the member is missing or not a text.
std::string_view member_text(const common::json::Value& object, std::string_view key);

}  // namespace ovrim::diagnostics

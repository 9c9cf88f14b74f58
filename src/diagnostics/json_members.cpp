/*
 * Finds, replaces, adds and removes members by a linear search over the object's list. The three
 * functions taking a mutable object need a value that is an object; member_text accepts other
 * kinds too.
 */
#include "diagnostics/json_members.hpp"

#include "common/wipe.hpp"

namespace ovrim::diagnostics {

namespace json = common::json;

void set_member(json::Value& object, std::string_view key, json::Value value) {
  auto& members = object.as_object();
  for (auto& member : members) {
    if (member.key_view() == key) {
      member.value = std::move(value);
      return;
    }
  }
  members.push_back(json::Member{common::WipingString(key.begin(), key.end()), std::move(value)});
}

// The pointer leads into the object's own list, so adding or removing members can invalidate it.
json::Value* find_member(json::Value& object, std::string_view key) {
  for (auto& member : object.as_object()) {
    if (member.key_view() == key) return &member.value;
  }
  return nullptr;
}

json::Value take_member(json::Value& object, std::string_view key) {
  auto& members = object.as_object();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key_view() == key) {
      // The value is moved out first, because erasing destroys the member.
      json::Value value = std::move(it->value);
      members.erase(it);
      return value;
    }
  }
  return {};
}

std::string_view member_text(const json::Value& object, std::string_view key) {
  const json::Value* found = object.is_object() ? object.find(key) : nullptr;
  return (found != nullptr && found->is_string()) ? found->as_string() : std::string_view();
}

}  // namespace ovrim::diagnostics

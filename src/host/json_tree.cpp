/*
 * Parses host files with repeated keys kept, searches and counts members in the resulting objects,
 * and erases the text a tree holds. Lookups on a value that is not an object find nothing instead
 * of failing.
 */
#include "host/json_tree.hpp"

namespace ovrim::host {

namespace json = common::json;

namespace {

void wipe(common::WipingString& s) {
  // Covers the capacity, not just the length, so remains of a longer earlier text go too.
  common::secure_wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace

common::Result<json::Value> parse_file_json(std::string_view text) {
  return json::parse(text, kMaxFileJsonDepth, json::DuplicateKeys::kKeep);
}

const json::Value* last_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : object.as_object()) {
    // The scan runs on after a match: {"a":1,"a":2} yields the member holding 2. The pointer
    // refers into the object and lives no longer than it.
    if (m.key_view() == key) found = &m.value;
  }
  return found;
}

common::Error json_refusal(std::string detail) {
  return common::make_error(json::kInvalidJson, std::move(detail));
}

common::Status read_json_count(const json::Value& v, std::uint64_t& out) {
  // A refusal leaves out untouched.
  if (!v.is_unsigned()) return json_refusal("not a non-negative integer");
  out = v.as_unsigned();
  return {};
}

std::size_t member_count(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return 0;
  std::size_t n = 0;
  for (const auto& m : object.as_object()) n += m.key_view() == key ? 1 : 0;
  return n;
}

void wipe_strings(json::Value& value) {
  switch (value.type()) {
    case json::Type::String:
      wipe(value.string_storage());
      break;
    case json::Type::Array:
      for (auto& item : value.as_array()) wipe_strings(item);
      break;
    case json::Type::Object:
      for (auto& m : value.as_object()) {
        wipe(m.key);
        wipe_strings(m.value);
      }
      break;
    default:
      break;
  }
}

}  // namespace ovrim::host

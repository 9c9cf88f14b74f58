/*
 * Writes JSON values as text in a compact and a pretty form, and builds objects member by member.
 * The compact form goes through the JSON library's sorted writer; the pretty form walks arrays and
 * objects here and leaves the other values to that library. A JsonObject keeps its members in the
 * order they were first set, because sorting happens only when a value is written.
 */
#include "diagnostics/json_forms.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ovrim::diagnostics {

namespace json = common::json;

namespace {

// Enough for a diagnostic record with its run facts, so building one does not reallocate.
constexpr std::size_t kTypicalMembers = 24;

// Sorts pointers instead of members, so the const object keeps its own order and no value is
// copied. The pointers are good only while the object lives unchanged.
std::vector<const json::Member*> sorted_members(const json::Object& object) {
  std::vector<const json::Member*> order;
  order.reserve(object.size());
  for (const auto& member : object) order.push_back(&member);
  std::stable_sort(order.begin(), order.end(), [](const json::Member* a, const json::Member* b) {
    return a->key_view() < b->key_view();
  });
  return order;
}

// Depth 2 gives a line end and four spaces.
void indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// `depth` is the level of the line the value starts on: children go one level deeper and the
// closing bracket returns to `depth`. The opening bracket gets no indent, as the caller has
// already placed the cursor after a key or an indent.
void write_pretty(std::string& out, const json::Value& value, int depth) {
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out.push_back(',');
      indent(out, depth + 1);
      write_pretty(out, items[i], depth + 1);
    }
    indent(out, depth);
    out.push_back(']');
    return;
  }
  // Empty containers return early, otherwise the closing bracket would land on a line of its own.
  if (value.is_object()) {
    if (value.as_object().empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const json::Member* member : sorted_members(value.as_object())) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, depth + 1);
      json::append_string(out, member->key_view());
      out += ": ";
      write_pretty(out, member->value, depth + 1);
    }
    indent(out, depth);
    out.push_back('}');
    return;
  }
  // Containers have returned by now, so no keys are left to sort here.
  json::StringWriter writer(out);
  json::write_value(writer, value);
}

common::WipingString wiping(std::string_view text) { return common::WipingString(text); }

}  // namespace

std::string compact_json(const json::Value& value) {
  std::string out;
  json::StringWriter writer(out);
  json::write_value_sorted(writer, value);
  return out;
}

std::string pretty_json(const json::Value& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

// The linear search keeps keys unique, and a replaced member stays at its old position.
JsonObject& JsonObject::set(std::string_view key, json::Value value) {
  for (auto& member : members_) {
    if (member.key_view() == key) {
      member.value = std::move(value);
      return *this;
    }
  }
  if (members_.empty()) members_.reserve(kTypicalMembers);
  members_.push_back(json::Member{wiping(key), std::move(value)});
  return *this;
}

JsonObject& JsonObject::set_string(std::string_view key, std::string_view text) {
  return set(key, json_string(text));
}
JsonObject& JsonObject::set_unsigned(std::string_view key, std::uint64_t number) {
  return set(key, json::Value::make_unsigned(number));
}
JsonObject& JsonObject::set_signed(std::string_view key, std::int64_t number) {
  return set(key, json_signed(number));
}
JsonObject& JsonObject::set_bool(std::string_view key, bool flag) {
  return set(key, json::Value::make_bool(flag));
}
JsonObject& JsonObject::set_null(std::string_view key) { return set(key, json::Value()); }

// The exchange puts a fresh empty list in place, so the builder can be filled again.
json::Value JsonObject::take() { return json::Value::make_object(std::exchange(members_, {})); }

json::Value json_string(std::string_view text) { return json::Value::make_string(wiping(text)); }

// Zero and above take the unsigned form, so 5 is stored alike by set_signed and set_unsigned; only
// numbers such as -4 take the negative one.
json::Value json_signed(std::int64_t number) {
  return number < 0 ? json::Value::make_negative(number)
                    : json::Value::make_unsigned(static_cast<std::uint64_t>(number));
}

}  // namespace ovrim::diagnostics

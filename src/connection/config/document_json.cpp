/*
 * Builds JSON values for the routing-core document and turns the finished tree into text. Objects
 * gather their members in an ObjectBuilder, which sorts them once in build(); set_member later
 * changes a finished object without disturbing that order. Serialising writes members sorted
 * again, so equal content gives equal text however it was put together.
 */
#include "connection/config/document_json.hpp"

#include <algorithm>
#include <utility>

namespace ovrim::connection {

namespace json = common::json;

namespace {

// Room for the largest routing-core document in one allocation.
constexpr std::size_t kInitialCapacity = 16384;

// Keys compare as unsigned bytes, so non-ASCII keys sort after ASCII ones.
bool key_less(const json::Member& a, const json::Member& b) { return a.key_view() < b.key_view(); }

}  // namespace

namespace doc {

// Copies the text, so the caller's view need not outlive the value.
json::Value text(std::string_view s) { return json::Value::make_string(common::WipingString(s)); }
json::Value number(std::uint64_t v) { return json::Value::make_unsigned(v); }
json::Value flag(bool b) { return json::Value::make_bool(b); }

json::Value texts(std::initializer_list<std::string_view> items) {
  json::Array out;
  out.reserve(items.size());
  for (auto s : items) out.push_back(text(s));
  return json::Value::make_array(std::move(out));
}

json::Value texts(std::span<const std::string> items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(text(s));
  return json::Value::make_array(std::move(out));
}

json::Value numbers(std::initializer_list<std::uint64_t> items) {
  json::Array out;
  for (auto n : items) out.push_back(number(n));
  return json::Value::make_array(std::move(out));
}

// Moves the element in; a braced list would copy it.
json::Value single(json::Value element) {
  json::Array out;
  out.push_back(std::move(element));
  return json::Value::make_array(std::move(out));
}

ObjectBuilder& ObjectBuilder::add(std::string_view key, json::Value value) {
  members_.push_back(json::Member{common::WipingString(key), std::move(value)});
  return *this;
}

// Moves the members out, so a builder is good for one build. add() does not look for duplicates: a
// key added twice stays twice, in the order added.
json::Value ObjectBuilder::build() {
  std::stable_sort(members_.begin(), members_.end(), key_less);
  return json::Value::make_object(std::move(members_));
}

}  // namespace doc

json::Value string_array_json(std::span<const std::string> items) { return doc::texts(items); }

void set_member(json::Value& object, std::string_view key, json::Value value) {
  if (!object.is_object()) return;
  auto& members = object.as_object();
  const auto same = std::find_if(members.begin(), members.end(),
                                 [key](const json::Member& m) { return m.key_view() == key; });
  if (same != members.end()) {
    // The key is unchanged, so the order still holds.
    same->value = std::move(value);
    return;
  }
  // Finds the first greater key, or the end when there is none. This gives the right place only if
  // the members are already sorted.
  const auto at = std::find_if(members.begin(), members.end(),
                               [key](const json::Member& m) { return key < m.key_view(); });
  members.insert(at, json::Member{common::WipingString(key), std::move(value)});
}

common::SecretBytes serialize_document(const json::Value& document) {
  common::SecretBytes out;
  out.reserve(kInitialCapacity);
  json::Writer w(out);
  json::write_value_sorted(w, document);
  return out;
}

}  // namespace ovrim::connection

/*
 * Reads a JSON object key by key with type checks, and reports errors under the dotted path of the
 * offending key. The typed readers go through take(), which marks the key as used; finish(),
 * called after all reads, then refuses whatever was left unmarked. Absent and null keys are
 * treated alike, and optional readers leave the output as it was for them. The object is only
 * pointed to, so the parsed document must outlive the reader.
 */
#include "engine/core/json_fields.hpp"

namespace ovrim::engine {

Fields::Fields(const json::Object* object, std::string path)
    : object_(object), path_(std::move(path)), taken_(object->size(), false) {}

Outcome<Fields> Fields::of(const json::Value& value, std::string path) {
  if (!value.is_object()) return Error::message(path + ": not an object");
  return Fields(&value.as_object(), std::move(path));
}

std::string Fields::path_of(std::string_view key) const {
  std::string p = path_;
  if (!p.empty()) p += '.';
  p += key;
  return p;
}

Error Fields::invalid(std::string_view key, std::string_view what) const {
  return Error::message(path_of(key) + ": " + std::string(what));
}

const json::Value* Fields::take(std::string_view key) {
  for (std::size_t i = 0; i < object_->size(); ++i) {
    if ((*object_)[i].key_view() != key) continue;
    // Only the first entry of this name is marked, so a repeated key stays unmarked and finish()
    // refuses it. A null is marked too, which lets finish() accept it.
    taken_[i] = true;
    const json::Value& v = (*object_)[i].value;
    return v.is_null() ? nullptr : &v;
  }
  return nullptr;
}

bool Fields::has(std::string_view key) const {
  for (const auto& m : *object_) {
    if (m.key_view() == key && !m.value.is_null()) return true;
  }
  return false;
}

Status Fields::text(std::string_view key, std::string& out, bool required) {
  const json::Value* v = take(key);
  if (v == nullptr) return required ? Status(invalid(key, "missing")) : Status();
  if (!v->is_string()) return invalid(key, "not a text");
  out.assign(v->as_string());
  return {};
}

Status Fields::boolean(std::string_view key, bool& out) {
  const json::Value* v = take(key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return invalid(key, "not a boolean");
  out = v->as_bool();
  return {};
}

Status Fields::boolean(std::string_view key, std::optional<bool>& out) {
  bool b = false;
  if (!has(key)) {
    // has() marks nothing, so a null value has to be taken here or finish() would call the key
    // unknown.
    take(key);
    return {};
  }
  auto st = boolean(key, b);
  // Assigned only on success, so a failed read does not leave `out` set to the initial false.
  if (st) out = b;
  return st;
}

Outcome<std::uint64_t> read_number(const json::Value& v, std::uint64_t max,
                                   const std::string& path) {
  if (!v.is_unsigned()) return Error::message(path + ": not a whole number");
  if (v.as_unsigned() > max) return Error::message(path + ": out of range");
  return v.as_unsigned();
}

Status Fields::number(std::string_view key, std::uint64_t max, std::uint64_t& out, bool required) {
  const json::Value* v = take(key);
  if (v == nullptr) return required ? Status(invalid(key, "missing")) : Status();
  auto n = read_number(*v, max, path_of(key));
  if (!n) return std::move(n).error();
  out = *n;
  return {};
}

// A single text counts as a list of one. Items are appended, and those before a bad item remain in
// `out` when the call fails.
Status Fields::texts(std::string_view key, std::vector<std::string>& out) {
  const json::Value* v = take(key);
  if (v == nullptr) return {};
  if (v->is_string()) {
    out.emplace_back(v->as_string());
    return {};
  }
  if (!v->is_array()) return invalid(key, "not a list of texts");
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return invalid(key, "not a list of texts");
    out.emplace_back(item.as_string());
  }
  return {};
}

Status Fields::prefix_list(std::string_view key, std::vector<IpPrefix>& out,
                           std::optional<IpPrefix> (*parse)(std::string_view)) {
  std::vector<std::string> list;
  if (auto st = texts(key, list); !st) return st;
  for (const auto& t : list) {
    auto p = parse(t);
    if (!p) return invalid(key, "not an address block: " + t);
    out.push_back(*p);
  }
  return {};
}

Status Fields::prefixes(std::string_view key, std::vector<IpPrefix>& out) {
  return prefix_list(key, out, &IpPrefix::parse);
}

Status Fields::interface_addresses(std::string_view key, std::vector<IpPrefix>& out) {
  return prefix_list(key, out, &IpPrefix::parse_interface_address);
}

// A lone object is handled as a list of one, with "[0]" in its path. The first error from `each`
// ends the walk, so later items are not visited.
Status Fields::objects(
    std::string_view key,
    const std::function<Status(const json::Value&, const std::string& path)>& each) {
  const json::Value* v = take(key);
  if (v == nullptr) return {};
  if (v->is_object()) return each(*v, path_of(key) + "[0]");
  if (!v->is_array()) return invalid(key, "not a list");
  std::size_t i = 0;
  for (const auto& item : v->as_array()) {
    if (auto st = each(item, path_of(key) + "[" + std::to_string(i++) + "]"); !st) return st;
  }
  return {};
}

Status Fields::type_and_tag(std::string& type, std::string& tag) {
  if (auto st = text("type", type, true); !st) return st;
  if (auto st = text("tag", tag, true); !st) return st;
  // text() accepts an empty string as present, so emptiness is checked separately.
  if (tag.empty()) return invalid("tag", "empty");
  return {};
}

Status Fields::finish() const {
  for (std::size_t i = 0; i < object_->size(); ++i) {
    if (!taken_[i]) {
      return Error::message(path_of((*object_)[i].key_view()) + ": unknown key");
    }
  }
  return {};
}

}  // namespace ovrim::engine

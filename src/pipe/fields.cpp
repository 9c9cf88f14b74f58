/*
 * Checks the members of a pipe record against its Shape and converts their values to C++ types.
 * read_members in the header drives it: match_key turns a key into an index, that index selects
 * the bit in the seen mask, and check_required tests the mask at the end. Every refusal here
 * carries the same code, and only the detail text differs.
 */
#include "pipe/fields.hpp"

namespace ovrim::pipe::fields {

common::Error refusal(std::string detail) { return common::make_error(json::kInvalidJson, detail); }

common::Result<std::size_t> match_key(const Shape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].key == key) return i;
  }
  std::string detail = "unknown key \"" + std::string(key) + "\" in " + std::string(shape.name);
  // Without fields there is no list to print, so the text ends here.
  if (shape.fields.empty()) return refusal(detail + ", which has no fields");
  detail += "; expected ";
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (i > 0) detail += ", ";
    detail += shape.fields[i].key;
  }
  return refusal(detail);
}

common::Status check_required(const Shape& shape, std::uint32_t seen) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    // Bit i stands for field i: with three required fields and seen = 0b101, the field at index 1
    // is reported.
    if (shape.fields[i].required && (seen & (std::uint32_t{1} << i)) == 0) {
      return refusal("missing field \"" + std::string(shape.fields[i].key) + "\" in " +
                     std::string(shape.name));
    }
  }
  return {};
}

// Only the inner detail is kept, so a reader's "not a UUID" becomes "record.key: not a UUID", and
// nested records build up a path.
common::Status refuse_field(const Shape& shape, std::size_t index, const common::Error& inner) {
  return refusal(std::string(shape.name) + "." + std::string(shape.fields[index].key) + ": " +
                 inner.detail);
}

common::Status read_bool(const json::Value& v, bool& out) {
  if (!v.is_bool()) return refusal("not a boolean");
  out = v.as_bool();
  return {};
}

common::Status read_text(const json::Value& v, std::string& out) {
  if (!v.is_string()) return refusal("not a string");
  out.assign(v.as_string());
  return {};
}

common::Status read_text_list(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return refusal("not an array");
  // Old content is dropped first; if a later element is refused, out holds the elements read
  // before it.
  out.clear();
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) return refusal("an element is not a string");
    out.emplace_back(item.as_string());
  }
  return {};
}

common::Status read_uuid(const json::Value& v, common::Uuid& out) {
  if (!v.is_string()) return refusal("not a string");
  const auto parsed = common::parse_uuid(v.as_string());
  if (!parsed) return refusal("not a UUID");
  out = *parsed;
  return {};
}

common::Status read_unsigned(const json::Value& v, std::uint64_t max, std::uint64_t& out) {
  if (!v.is_unsigned()) return refusal("not an unsigned integer");
  // The bound is inclusive: with max 255, 255 is read and 256 is refused, leaving out unchanged.
  if (v.as_unsigned() > max) return refusal("integer above " + std::to_string(max));
  out = v.as_unsigned();
  return {};
}

}  // namespace ovrim::pipe::fields

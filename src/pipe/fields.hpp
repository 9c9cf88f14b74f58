#pragma once
// Reading the members of a pipe record: one key matcher for every record (parameterised by the
// record's key list), the repeat and required-field checks, and the typed value readers.
//
// Refusals carry the code "invalid_json"; the code word a peer sees ("invalid_request" for a
// command, "invalid_response" for a reply) is set by the reader of the whole message. The detail
// names the record and key and never leaves the process.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"

namespace ovrim::pipe::fields {

namespace json = common::json;

struct Field {
  std::string_view key;
  bool required;
};

// A record's name (for refusal texts) and its fields in declared order; at most 32 fields, one bit
// each in the reader's mask of seen keys.
struct Shape {
  std::string_view name;
  std::span<const Field> fields;
};

common::Error refusal(std::string detail);

// Maps a key to the index of its field by exact, case-sensitive comparison; any other key is
// refused with a text that lists the record's keys in declared order.
common::Result<std::size_t> match_key(const Shape& shape, std::string_view key);

// Refuses the first required field, in declared order, whose bit is not set in `seen`.
common::Status check_required(const Shape& shape, std::uint32_t seen);

// Prefixes a value reader's refusal with the record and key it concerns.
common::Status refuse_field(const Shape& shape, std::size_t index, const common::Error& inner);

inline json::Member& member_of(json::Member& m) { return m; }
inline const json::Member& member_of(const json::Member& m) { return m; }
inline json::Member& member_of(json::Member* m) { return *m; }
inline const json::Member& member_of(const json::Member* m) { return *m; }

// Goes through `members` (an object's members, or pointers to them) in order: matches each key,
// refuses a key seen before, and calls on_field(index, value), which returns a Status. After the
// last member the required fields are checked in declared order.
template <class Members, class OnField>
common::Status read_members(const Shape& shape, Members&& members, OnField&& on_field) {
  std::uint32_t seen = 0;
  for (auto&& item : members) {
    auto& member = member_of(item);
    const auto index = match_key(shape, member.key_view());
    if (!index) return index.error();
    const std::uint32_t bit = std::uint32_t{1} << *index;
    if (seen & bit) return refusal("repeated key \"" + std::string(member.key_view()) + "\"");
    seen |= bit;
    if (auto status = on_field(*index, member.value); !status) {
      return refuse_field(shape, *index, status.error());
    }
  }
  return check_required(shape, seen);
}

// Typed value readers. Null is refused by each of them; optional fields test for null first.
common::Status read_bool(const json::Value& v, bool& out);
common::Status read_text(const json::Value& v, std::string& out);
common::Status read_text_list(const json::Value& v, std::vector<std::string>& out);
common::Status read_uuid(const json::Value& v, common::Uuid& out);
// A JSON integer written without sign, fraction or exponent, not above `max`.
common::Status read_unsigned(const json::Value& v, std::uint64_t max, std::uint64_t& out);

template <class T>
common::Status read_unsigned(const json::Value& v, T& out) {
  std::uint64_t wide = 0;
  auto status = read_unsigned(v, std::numeric_limits<T>::max(), wide);
  if (status) out = static_cast<T>(wide);
  return status;
}

}  // namespace ovrim::pipe::fields

#pragma once
// The two JSON forms every document of the diagnostics library is written in. Object members are
// written in ascending byte order of their UTF-8 keys, whatever order they were set in; strings
// carry non-ASCII characters as raw UTF-8.
//   compact: no white space at all;
//   pretty:  one member or element per line, two spaces of indentation per level, ": " after a
//            key, "{}" and "[]" for empty containers, no line end after the last bracket.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ovrim::diagnostics {

std::string compact_json(const common::json::Value& value);
std::string pretty_json(const common::json::Value& value);

// Building objects member by member. Set replaces a member of the same key.
class JsonObject {
 public:
  JsonObject& set(std::string_view key, common::json::Value value);
  JsonObject& set_string(std::string_view key, std::string_view text);
  JsonObject& set_unsigned(std::string_view key, std::uint64_t number);
  JsonObject& set_signed(std::string_view key, std::int64_t number);
  JsonObject& set_bool(std::string_view key, bool flag);
  JsonObject& set_null(std::string_view key);

  // Moves the members out; the builder is empty afterwards.
  common::json::Value take();

 private:
  common::json::Object members_;
};

common::json::Value json_string(std::string_view text);
common::json::Value json_signed(std::int64_t number);

}  // namespace ovrim::diagnostics

#pragma once
// Walking a JSON object member by member without building the values it does not need. Used by
// the lenient reply reader, which skips unknown keys: a skipped value must still be well-formed
// JSON, but it is checked by a scan that keeps its own stack of open brackets (no recursion and
// no nesting bound), so a peer cannot exhaust the reader's stack with deep nesting.
//
// Refusals carry the code "invalid_json"; the detail stays inside the process.

#include <cstddef>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::pipe {

// Index of the first byte at or after `pos` that is not JSON white space.
std::size_t skip_json_white_space(std::string_view text, std::size_t pos);

// Checks the well-formed JSON value that starts at `pos` (no white space before it) and gives the
// index just past it.
common::Result<std::size_t> scan_json_value(std::string_view text, std::size_t pos);

// Reads a JSON string token (quotes included) as its unescaped text.
common::Result<common::WipingString> read_json_key(std::string_view token);

// Calls on_member(key, value_text) for each member of the object `text`, which may be surrounded
// by white space and nothing else. `key` is unescaped; `value_text` is the exact text of the value.
// Stops at the first refusal, its own or on_member's (a common::Status).
template <class OnMember>
common::Status for_each_member(std::string_view text, OnMember&& on_member) {
  const auto refuse = [](const char* what) {
    return common::Status(common::make_error(common::json::kInvalidJson, what));
  };
  std::size_t pos = skip_json_white_space(text, 0);
  if (pos >= text.size() || text[pos] != '{') return refuse("not an object");
  pos = skip_json_white_space(text, pos + 1);
  if (pos < text.size() && text[pos] == '}') {
    pos = skip_json_white_space(text, pos + 1);
    return pos == text.size() ? common::Status() : refuse("data after the object");
  }
  for (;;) {
    if (pos >= text.size() || text[pos] != '"') return refuse("expected a key");
    const auto key_end = scan_json_value(text, pos);
    if (!key_end) return key_end.error();
    const auto key = read_json_key(text.substr(pos, *key_end - pos));
    if (!key) return key.error();
    pos = skip_json_white_space(text, *key_end);
    if (pos >= text.size() || text[pos] != ':') return refuse("expected ':'");
    pos = skip_json_white_space(text, pos + 1);
    const auto value_end = scan_json_value(text, pos);
    if (!value_end) return value_end.error();
    const std::string_view key_view(key->data(), key->size());
    if (auto status = on_member(key_view, text.substr(pos, *value_end - pos)); !status) {
      return status;
    }
    pos = skip_json_white_space(text, *value_end);
    if (pos >= text.size()) return refuse("unterminated object");
    if (text[pos] == ',') {
      pos = skip_json_white_space(text, pos + 1);
      continue;
    }
    if (text[pos] != '}') return refuse("expected ',' or '}'");
    pos = skip_json_white_space(text, pos + 1);
    return pos == text.size() ? common::Status() : refuse("data after the object");
  }
}

}  // namespace ovrim::pipe

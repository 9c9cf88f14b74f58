#include "pipe/json_members.hpp"

#include <cstring>
#include <vector>

namespace ovrim::pipe {

namespace {

namespace json = common::json;

common::Error refusal(const char* what) { return common::make_error(json::kInvalidJson, what); }

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Printable ASCII without quotation mark or backslash: a string made of these needs no further
// check.
bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// The end of the string token at `pos` (just past its closing quote). Tokens with escapes, control
// characters or non-ASCII bytes are handed to the strict reader, which checks escapes and UTF-8.
common::Result<std::size_t> scan_string(std::string_view text, std::size_t pos) {
  const std::size_t start = pos++;
  bool plain = true;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      ++pos;
      if (!plain && !json::parse(text.substr(start, pos - start), 0)) {
        return refusal("malformed string");
      }
      return pos;
    }
    if (!is_plain(c)) plain = false;
    pos += (c == '\\') ? 2 : 1;
  }
  return refusal("unterminated string");
}

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

common::Result<std::size_t> scan_number(std::string_view text, std::size_t pos) {
  const std::size_t start = pos;
  bool digits_only = true;
  while (pos < text.size() && is_number_byte(text[pos])) {
    if (text[pos] < '0' || text[pos] > '9') digits_only = false;
    ++pos;
  }
  const std::string_view token = text.substr(start, pos - start);
  if (token.empty()) return refusal("invalid value");
  const bool simple = digits_only && (token.size() == 1 || token[0] != '0');
  if (!simple && !json::parse(token, 0)) return refusal("malformed number");
  return pos;
}

common::Result<std::size_t> scan_scalar(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return refusal("unexpected end of input");
  const char c = text[pos];
  if (c == '"') return scan_string(text, pos);
  for (const char* word : {"true", "false", "null"}) {
    if (c == word[0]) {
      const std::size_t n = std::strlen(word);
      if (text.substr(pos, n) != word) return refusal("invalid literal");
      return pos + n;
    }
  }
  return scan_number(text, pos);
}

// A member's key and colon at `pos`; gives where its value starts.
common::Result<std::size_t> scan_key_and_colon(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '"') return refusal("expected a key");
  const auto key_end = scan_string(text, pos);
  if (!key_end) return key_end.error();
  pos = skip_json_white_space(text, *key_end);
  if (pos >= text.size() || text[pos] != ':') return refusal("expected ':'");
  return skip_json_white_space(text, pos + 1);
}

}  // namespace

std::size_t skip_json_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_white_space(text[pos])) ++pos;
  return pos;
}

common::Result<common::WipingString> read_json_key(std::string_view token) {
  if (token.size() >= 2) {
    bool plain = true;
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
      plain = plain && is_plain(static_cast<unsigned char>(token[i]));
    }
    if (plain) return common::WipingString(token.data() + 1, token.size() - 2);
  }
  auto value = json::parse(token, 0);
  if (!value || !value->is_string()) return refusal("malformed key");
  return std::move(value->string_storage());
}

// An explicit stack of the open brackets replaces recursion; the stack can grow only as far as
// the text is long.
common::Result<std::size_t> scan_json_value(std::string_view text, std::size_t pos) {
  std::vector<char> open;
  for (;;) {
    // A value is expected at `pos`.
    if (pos < text.size() && (text[pos] == '{' || text[pos] == '[')) {
      const char bracket = text[pos];
      pos = skip_json_white_space(text, pos + 1);
      const char close = bracket == '{' ? '}' : ']';
      if (pos < text.size() && text[pos] == close) {
        ++pos;
      } else {
        open.push_back(bracket);
        if (bracket == '[') continue;
        const auto value_start = scan_key_and_colon(text, pos);
        if (!value_start) return value_start.error();
        pos = *value_start;
        continue;
      }
    } else {
      const auto end = scan_scalar(text, pos);
      if (!end) return end.error();
      pos = *end;
    }
    // A value ended: close brackets or move to the next element or member.
    for (;;) {
      if (open.empty()) return pos;
      pos = skip_json_white_space(text, pos);
      if (pos >= text.size()) return refusal("unterminated container");
      const char close = open.back() == '{' ? '}' : ']';
      if (text[pos] == close) {
        open.pop_back();
        ++pos;
        continue;
      }
      if (text[pos] != ',') return refusal("expected ',' or a closing bracket");
      pos = skip_json_white_space(text, pos + 1);
      if (open.back() == '{') {
        const auto value_start = scan_key_and_colon(text, pos);
        if (!value_start) return value_start.error();
        pos = *value_start;
      }
      break;
    }
  }
}

}  // namespace ovrim::pipe

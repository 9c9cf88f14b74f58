/*
 * Reads a few members of a raw JSON request without building a document. peek_envelope first
 * measures the nesting over the plain text, then read_envelope walks the members and calls itself
 * for a nested "command". The depth check must come first because it bounds that recursion.
 * Whether the text is well-formed JSON is left to pipe::for_each_member, not to the bracket count.
 */
#include "service/envelope.hpp"

#include <deque>
#include <set>

#include "common/wipe.hpp"
#include "pipe/json_members.hpp"

namespace ovrim::service {

namespace {

common::Error malformed(const char* what) { return common::make_error("invalid_request", what); }

// The deepest nesting of objects and arrays in `text`, brackets inside strings not counted.
int nesting_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// A JSON string token without escapes: its text between the quotes.
std::optional<std::string_view> unescaped_string(std::string_view token) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  const auto inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') != std::string_view::npos) return std::nullopt;
  return inner;
}

// A JSON integer from 0 to 255 written with digits only.
std::optional<std::uint8_t> small_integer(std::string_view token) {
  // Three digits at most keep the sum below 1000, so it cannot overflow. "05" is refused here,
  // "256" by the range test at the end.
  if (token.empty() || token.size() > 3 || (token.size() > 1 && token[0] == '0')) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

common::Result<Envelope> read_envelope(std::string_view text) {
  Envelope envelope;
  bool has_operation = false;
  // `seen` holds views into these strings. A deque leaves its elements in place when it grows at
  // the end, so the views stay valid; a vector could move them.
  std::deque<common::WipingString> keys;
  std::set<std::string_view> seen;
  common::Status read =
      pipe::for_each_member(text, [&](std::string_view key, std::string_view value) {
        keys.emplace_back(key.data(), key.size());
        if (!seen.insert(std::string_view(keys.back().data(), keys.back().size())).second) {
          return common::Status(malformed("a key given twice"));
        }
        if (key == "operation") {
          const auto operation = unescaped_string(value);
          if (!operation) return common::Status(malformed("operation is not a plain string"));
          envelope.operation = *operation;
          has_operation = true;
        } else if (key == "routingPolicyVersion" && value != "null") {
          envelope.routing_policy_version = small_integer(value);
          // Empty here means a bad number, since null was kept out by the branch condition and
          // leaves the field unset.
          if (!envelope.routing_policy_version) {
            return common::Status(malformed("routingPolicyVersion out of range"));
          }
        } else if (key == "command" && value != "null") {
          auto nested = read_envelope(value);
          if (!nested) return common::Status(std::move(nested).error());
          envelope.command = std::make_unique<Envelope>(std::move(*nested));
        }
        return common::Status();
      });
  // Whatever code the member reader gave, the caller gets "invalid_request" with the original
  // detail.
  if (!read) return malformed(read.error().detail.c_str());
  if (!has_operation) return malformed("operation missing");
  return envelope;
}

}  // namespace

common::Result<Envelope> peek_envelope(std::string_view request) {
  if (nesting_depth(request) >= kMaxEnvelopeDepth) return malformed("nested too deep");
  return read_envelope(request);
}

}  // namespace ovrim::service

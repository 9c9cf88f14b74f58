/*
 * Interprets a received reply without changing it, from header lookup through body parsing to the
 * word for a refusal. The body state is checked before the bytes are parsed, and the error word is
 * taken from the parsed value. Header names and media types share one ASCII case-insensitive
 * comparison.
 */
#include "account/api_replies.hpp"

#include <algorithm>

#include "account/api_errors.hpp"
#include "account/endpoints.hpp"

namespace ovrim::account {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61); only A to Z are folded, whatever
           // the locale.
           return (x >= 'A' && x <= 'Z' ? x | 0x20 : x) == (y >= 'A' && y <= 'Z' ? y | 0x20 : y);
         });
}

}  // namespace

const std::string* Exchange::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool Exchange::is_json() const {
  const std::string* type = header("Content-Type");
  if (type == nullptr) return false;
  std::string_view media(*type);
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return iequals(media, "application/json");
}

common::Result<common::json::Value> read_api_response(const Exchange& reply) {
  switch (reply.body_state) {
    // A cut body could still parse, as 123 cut to 12, so it must not reach the parser.
    case BodyState::kBroken:
      return common::make_error(kUnavailable, "body cut off");
    case BodyState::kTooLarge:
      return common::make_error(kInvalidResponse, "body too long");
    case BodyState::kComplete:
      break;
  }
  auto value = common::json::parse(common::as_text(reply.body));
  if (!value) return common::make_error(kInvalidResponse, "body not JSON");
  return value;
}

std::string_view api_error_word(const common::json::Value& body, int status) {
  std::string_view word = kInvalidResponse;
  bool decided = false;
  if (const auto* reason = body.find("reason"); reason != nullptr && reason->is_string()) {
    std::string_view mapped = map_api_error(reason->as_string());
    // An unknown reason maps to "invalid_response" and still settles the word, so "code" is not
    // consulted.
    if (mapped != kUnavailable) {
      word = mapped;
      decided = true;
    }
  }
  if (!decided) {
    const auto* code = body.find("code");
    word =
        code != nullptr && code->is_string() ? map_api_error(code->as_string()) : kInvalidResponse;
  }
  // A 503 with "paused" becomes "unavailable"; with "capacity" it keeps its word.
  if (status >= 500 && status <= 599 && word != "capacity" && word != "node_unavailable") {
    return kUnavailable;
  }
  return word;
}

}  // namespace ovrim::account

/*
 * Turns JSON from the sign-in server into typed values, or into an error that tells which part was
 * refused. The token and user readers check the required values before they build a result, so a
 * caller never gets a half-filled one. The ID token is only carried along as text at first; the
 * nonce check later opens its claims and ties them to the attempt.
 */
#include "account/token_replies.hpp"

#include <optional>

#include "account/api_errors.hpp"
#include "account/endpoints.hpp"
#include "common/base64.hpp"

namespace ovrim::account {
namespace {

// Missing, not text, empty and too long all come out as nullopt, so the caller needs a single
// test. A token of exactly kMaxTokenBytes is accepted.
std::optional<common::SecretString> token_text(const common::json::Value* v) {
  if (v == nullptr || !v->is_string() || v->as_string().empty() ||
      v->as_string().size() > kMaxTokenBytes) {
    return std::nullopt;
  }
  return common::SecretString(v->as_string());
}

}  // namespace

bool is_bearer(std::string_view text) {
  static constexpr std::string_view kBearer = "bearer";
  if (text.size() != kBearer.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Setting bit 0x20 turns an ASCII capital into its small letter, for example "B" (0x42) into
    // "b" (0x62). The locale plays no part.
    if ((c >= 'A' && c <= 'Z' ? char(c | 0x20) : c) != kBearer[i]) return false;
  }
  return true;
}

common::Result<Tokens> read_tokens(const common::json::Value& reply) {
  // A pointer left null means the value was absent, so both reply forms share the checks below.
  // The array form has no place for an ID token and leaves id null.
  const common::json::Value *access = nullptr, *refresh = nullptr, *expires = nullptr,
                            *type = nullptr, *id = nullptr;
  if (reply.is_object()) {
    access = reply.find("access_token");
    refresh = reply.find("refresh_token");
    expires = reply.find("expires_in");
    type = reply.find("token_type");
    id = reply.find("id_token");
  } else if (reply.is_array() && reply.as_array().size() == 4) {
    const auto& a = reply.as_array();
    access = &a[0];
    refresh = &a[1];
    expires = &a[2];
    type = &a[3];
  } else {
    return invalid_response("not a token reply");
  }
  Tokens tokens;
  auto access_text = token_text(access);
  auto refresh_text = token_text(refresh);
  if (!access_text || !refresh_text) return invalid_response("token");
  // The type is tested before the value is read as a number, and both limits are themselves
  // allowed.
  if (expires == nullptr || !expires->is_unsigned() || expires->as_unsigned() < kMinExpiresIn ||
      expires->as_unsigned() > kMaxExpiresIn) {
    return invalid_response("expires_in");
  }
  if (type == nullptr || !type->is_string() || !is_bearer(type->as_string())) {
    return invalid_response("token_type");
  }
  tokens.access_token = std::move(*access_text);
  tokens.refresh_token = std::move(*refresh_text);
  tokens.expires_in = expires->as_unsigned();
  // An ID token that is absent or not text is no error here. It stays empty, and a sign-in then
  // fails in check_id_token_nonce because the dots are missing.
  if (id != nullptr && id->is_string()) tokens.id_token = common::SecretString(id->as_string());
  return tokens;
}

common::Result<UserInfo> read_user_info(const common::json::Value& reply) {
  const auto* id = reply.find("id");
  const auto* name = reply.find("username");
  // Zero is also the default of UserInfo::id, so refusing it keeps a real user distinct from an
  // unset one.
  if (id == nullptr || !id->is_unsigned() || id->as_unsigned() == 0) return invalid_response("id");
  if (name == nullptr || !name->is_string() || name->as_string().empty() ||
      name->as_string().size() > kMaxUsernameBytes) {
    return invalid_response("username");
  }
  return UserInfo{id->as_unsigned(), common::SecretString(name->as_string())};
}

common::Status check_id_token_nonce(std::string_view id_token, std::string_view nonce) {
  // header "." claims "." signature, each Base64url without padding.
  std::size_t first = id_token.find('.');
  // A missing first dot is passed on as npos, because npos + 1 would wrap to 0 and search from the
  // start. For "a.bc.d" the dots are at 1 and 4, so the claims are the 4 - 1 - 1 = 2 characters
  // from position 2, "bc".
  std::size_t second = first == std::string_view::npos ? first : id_token.find('.', first + 1);
  if (second == std::string_view::npos) return invalid_response("id_token form");
  auto claims = common::base64url_decode_secret(id_token.substr(first + 1, second - first - 1),
                                                common::Base64Bits::kIgnoreUnusedBits);
  if (!claims) return invalid_response("id_token claims");
  auto value = common::json::parse(common::as_text(*claims));
  if (!value || !value->is_object()) return invalid_response("id_token claims");
  const auto* claim = value->find("nonce");
  if (claim == nullptr || !claim->is_string() || claim->as_string() != nonce) {
    return invalid_response("id_token nonce");
  }
  return {};
}

}  // namespace ovrim::account

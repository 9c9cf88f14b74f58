#pragma once
// The readers of the sign-in server's replies: the token reply, the user information and the ID
// token's nonce. They only read; the requests that bring the replies are in tokens.hpp.

#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"

namespace ovrim::account {

struct Tokens {
  common::SecretString access_token;
  common::SecretString refresh_token;
  std::uint64_t expires_in = 0;
  common::SecretString id_token;  // empty when the reply carried none (a refresh)
};

struct UserInfo {
  std::uint64_t id = 0;
  common::SecretString username;
};

// "bearer" in any mix of ASCII case.
bool is_bearer(std::string_view text);

// A token reply: the object with "access_token", "refresh_token", "expires_in" and "token_type"
// (other members ignored, "id_token" kept when it is text), or the array of those four values in
// that order; every check of their values applied. Failure: "invalid_response".
common::Result<Tokens> read_tokens(const common::json::Value& reply);

// A user information reply: a positive integer "id" and a "username" of 1 to 511 bytes. Failure:
// "invalid_response".
common::Result<UserInfo> read_user_info(const common::json::Value& reply);

// The ID token's "nonce" claim equals the attempt's nonce. The token comes straight from the
// token endpoint over verified TLS, so its signature is not checked. Failure: "invalid_response".
common::Status check_id_token_nonce(std::string_view id_token, std::string_view nonce);

}  // namespace ovrim::account

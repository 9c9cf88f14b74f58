#pragma once
// The sign-in server's token endpoint, user information and revocation, and the backend half of
// completing a sign-in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "account/backend_context.hpp"
#include "account/sign_in.hpp"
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

using FormPairs = std::vector<std::pair<std::string_view, std::string_view>>;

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

// POST of the form pairs to the token endpoint. Failures: "unavailable" (no reply, a body cut off,
// a status other than 200, 400 and 401, or a 5xx whose body is not JSON), "signInRequired" (400
// or 401 with a JSON body), "invalid_response".
common::Result<Tokens> exchange_code(BackendContext& context, const FormPairs& pairs);

// GET of the user information with the access token. Failures: "unavailable" (no reply),
// "signInRequired" (a status other than 200), "invalid_response".
common::Result<UserInfo> fetch_user(BackendContext& context, std::string_view access_token);

// Asks the sign-in server to revoke a refresh token, waiting at most kRevokeTimeout; the outcome
// is ignored.
void revoke_refresh_token(BackendContext& context, std::string_view refresh_token);

// Takes the session out of the vault (with the stored profile and lease of its account), saves,
// and revokes its refresh token. Failure: the save's word (the session is then gone from memory
// only).
common::Status revoke_token(BackendContext& context);

// The backend half of completing a sign-in with the code of a redirect: the code exchange, the
// ID token's nonce, the user information, and the new session stored in the vault in place of
// the old one. `still_current` tells whether the sign-in is still wanted; when it is not, or
// anything after the code exchange fails, the new tokens are revoked, and a session already
// stored is cleared again ("cancelled"). Failures: the words above, the save's word.
common::Result<UserInfo> sign_in_with_code(BackendContext& context, const SignInAttempt& attempt,
                                           std::string_view code,
                                           const std::function<bool()>& still_current);

}  // namespace ovrim::account

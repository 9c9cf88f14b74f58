#pragma once
// The sign-in server's token endpoint, user information and revocation, and the backend half of
// completing a sign-in. The readers of the replies are in token_replies.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "account/backend_context.hpp"
#include "account/sign_in.hpp"
#include "account/token_replies.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"

namespace ovrim::account {

using FormPairs = std::vector<std::pair<std::string_view, std::string_view>>;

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

#pragma once
// The pending sign-in attempt, the authorization URL the browser opens and the check of the
// redirect link that comes back.

#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"

namespace ovrim::account {

struct SignInAttempt {
  common::SecretString state;          // 43 characters
  common::SecretString code_verifier;  // 43 characters
  common::SecretString nonce;          // 43 characters
  common::Clock::MonotonicTime started{};
  bool select_account = false;
};

// Three fresh 32-byte values from the system's random source, Base64url without padding, drawn
// in the order state, verifier, nonce.
SignInAttempt new_sign_in_attempt(bool select_account,
                                  const common::Clock& clock = common::SystemClock::instance());

// Base64url without padding of the SHA-256 digest of the verifier's ASCII text.
std::string code_challenge(std::string_view code_verifier);

// The sign-in server's authorize URL with the pairs in their fixed order, "prompt" last when the
// attempt asks to choose the account.
std::string authorization_url(const SignInAttempt& attempt);

// The authorization code carried by a redirect link, or "authenticationTimedOut",
// "invalidCallback" or "cancelled".
common::Result<common::SecretString> parse_auth_callback(
    const SignInAttempt& attempt, std::string_view link,
    const common::Clock& clock = common::SystemClock::instance());

}  // namespace ovrim::account

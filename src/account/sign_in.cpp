/*
 * Runs the browser half of an OAuth authorization-code sign-in with PKCE and checks the link that
 * ends it. An attempt holds three random secrets and a start time. The URL carries the state, the
 * nonce and only the hash of the verifier; the callback check later compares the returned state
 * and the attempt's age. The same attempt must therefore be kept from the URL until the code has
 * been exchanged.
 */
#include "account/sign_in.hpp"

#include <gcrypt.h>

#include <array>
#include <cstdint>

#include "account/callback_url.hpp"
#include "account/endpoints.hpp"
#include "common/base64.hpp"
#include "common/random.hpp"

namespace ovrim::account {
namespace {

common::SecretString random_text() {
  // 32 bytes are 256 bits, which at 6 bits a character make 43 characters without padding. The raw
  // bytes are wiped before the return so that they do not linger on the stack.
  std::array<std::uint8_t, 32> bytes{};
  common::fill_random(bytes);
  common::SecretString text(common::base64url_encode_nopad(bytes));
  common::secure_wipe(bytes.data(), bytes.size());
  return text;
}

// value_of stops at the first match, so this count is what lets the callback check refuse a
// repeated name.
std::size_t count_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                     std::string_view name) {
  std::size_t n = 0;
  for (const auto& p : pairs) n += p.first == name ? 1 : 0;
  return n;
}

// The result points into pairs and is valid only while that vector lives unchanged.
const std::string* value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                            std::string_view name) {
  for (const auto& p : pairs) {
    if (p.first == name) return &p.second;
  }
  return nullptr;
}

}  // namespace

SignInAttempt new_sign_in_attempt(bool select_account, const common::Clock& clock) {
  SignInAttempt attempt;
  attempt.state = random_text();
  attempt.code_verifier = random_text();
  attempt.nonce = random_text();
  // The monotonic clock keeps a change of the system time from expiring or prolonging the attempt.
  attempt.started = clock.monotonic_now();
  attempt.select_account = select_account;
  return attempt;
}

std::string code_challenge(std::string_view code_verifier) {
  common::ensure_crypto_ready();
  std::array<std::uint8_t, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), code_verifier.data(), code_verifier.size());
  return common::base64url_encode_nopad(digest);
}

std::string authorization_url(const SignInAttempt& attempt) {
  // The pairs hold views, so this string has to live until serialize_form has run.
  const std::string challenge = code_challenge(attempt.code_verifier.view());
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"response_type", "code"},       {"client_id", kClientId},
      {"redirect_uri", kRedirectUri},  {"scope", kScope},
      {"state", attempt.state.view()}, {"nonce", attempt.nonce.view()},
      {"code_challenge", challenge},   {"code_challenge_method", "S256"},
  };
  if (attempt.select_account) pairs.emplace_back("prompt", "select_account");
  const common::WipingString query = serialize_form(pairs);
  return std::string(kSignInBaseUrl)
      .append(kAuthorizePath)
      .append("?")
      .append(query.data(), query.size());
}

common::Result<common::SecretString> parse_auth_callback(const SignInAttempt& attempt,
                                                         std::string_view link,
                                                         const common::Clock& clock) {
  if (common::is_stale(attempt.started, clock)) {
    return common::make_error(kAuthenticationTimedOut);
  }
  // The length is bounded before any parsing; a link of exactly kMaxCallbackBytes still passes.
  if (link.size() > kMaxCallbackBytes) return common::make_error(kInvalidCallback, "too long");
  auto url = parse_url(link);
  if (!url || url->scheme != kRedirectScheme || url->host != kRedirectHost ||
      url->path != kRedirectPath || !url->username.empty() || !url->password.empty() || url->port ||
      url->fragment) {
    return common::make_error(kInvalidCallback, "not the redirect address");
  }
  const auto pairs = parse_form(url->query.value_or(""));
  const std::string* state = value_of(pairs, "state");
  // The count comes first, so a null state is never dereferenced. The state is also settled before
  // "error" is looked at: a link with a wrong state and an error gives kInvalidCallback, not
  // kCancelled.
  if (count_of(pairs, "state") != 1 || *state != attempt.state.view()) {
    return common::make_error(kInvalidCallback, "state");
  }
  if (count_of(pairs, "error") > 0) return common::make_error(kCancelled);
  const std::string* code = value_of(pairs, "code");
  if (count_of(pairs, "code") != 1 || code->empty()) {
    return common::make_error(kInvalidCallback, "code");
  }
  return common::SecretString(*code);
}

}  // namespace ovrim::account

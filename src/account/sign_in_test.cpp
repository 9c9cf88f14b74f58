// The sign-in attempt, its authorization URL and the check of the redirect link.

#include "account/sign_in.hpp"

#include <gtest/gtest.h>

#include <set>

#include "account/endpoints.hpp"

namespace ovrim::account {
namespace {

using namespace std::chrono_literals;

// 43 characters like a generated state: four times the ten of "STATEstate", then "123".
constexpr std::string_view kState = "STATEstateSTATEstateSTATEstateSTATEstate123";
// The verifier and challenge of RFC 7636, appendix B.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Holds an attempt with fixed secrets, started at the manual clock's present time. URLs can
// therefore be compared as exact text, and an attempt ages only when a test moves the clock.
class SignIn : public ::testing::Test {
 protected:
  SignIn() {
    attempt_.state = common::SecretString(kState);
    attempt_.code_verifier = common::SecretString(kVerifier);
    attempt_.nonce = common::SecretString("NONCEnonceNONCEnonceNONCEnonceNONCEnonce-_9");
    attempt_.started = clock_.monotonic_now();
  }
  // Folds a result into one string for comparison. A success gets the prefix "code:", so a code
  // whose text equals an error name could not pass for that error.
  std::string parse(std::string_view link) {
    auto code = parse_auth_callback(attempt_, link, clock_);
    return code ? "code:" + std::string(code->view()) : code.code();
  }
  // Starting at 1000 hours rather than zero leaves room to set the clock back before the attempt's
  // start.
  common::ManualClock clock_{common::Clock::MonotonicTime(1000h), {}};
  SignInAttempt attempt_;
};

TEST_F(SignIn, AttemptsCarryThreeDistinctUrlSafeValues) {
  auto a = new_sign_in_attempt(true, clock_);
  auto b = new_sign_in_attempt(false, clock_);
  std::set<std::string> seen;
  // All six values of two attempts go into one set, so a value repeated within an attempt or
  // between the two would leave fewer than six.
  for (const auto* v :
       {&a.state, &a.code_verifier, &a.nonce, &b.state, &b.code_verifier, &b.nonce}) {
    ASSERT_EQ(v->size(), 43u);
    EXPECT_EQ(v->view().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string_view::npos);
    seen.insert(std::string(v->view()));
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_TRUE(a.select_account);
  EXPECT_EQ(a.started, clock_.monotonic_now());
}

TEST_F(SignIn, ChallengeIsTheDigestOfTheVerifierText) {
  // The digest is taken over the 43 characters of the verifier, not over the 32 bytes they encode;
  // hashing the decoded bytes would give another challenge.
  EXPECT_EQ(code_challenge(kVerifier), kChallenge);
}

TEST_F(SignIn, AuthorizationUrlHasItsPairsInOrder) {
  // The values are form-encoded: ":" becomes %3A and "/" becomes %2F in the redirect address, and
  // the blanks in the scope become "+".
  const std::string query =
      "?response_type=code&client_id=ovrimvpn-windows"
      "&redirect_uri=com.ovrimvpn.desktop%3A%2F%2Fauth%2Fcallback"
      "&scope=openid+profile+offline_access&state=" +
      std::string(kState) + "&nonce=NONCEnonceNONCEnonceNONCEnonceNONCEnonce-_9&code_challenge=" +
      std::string(kChallenge) + "&code_challenge_method=S256";
  const std::string base = std::string(kSignInBaseUrl) + "/oidc/authorize";
  EXPECT_EQ(authorization_url(attempt_), base + query);
  // Only the flag changes between the two calls, so the second URL must be the first one with the
  // prompt pair appended.
  attempt_.select_account = true;
  EXPECT_EQ(authorization_url(attempt_), base + query + "&prompt=select_account");
}

TEST_F(SignIn, CallbackTable) {
  const std::string s = "state=" + std::string(kState);
  const std::string ok = "com.ovrimvpn.desktop://auth/callback?";
  struct Case {
    std::string link;
    std::string expected;
  };
  // The rows cover the order and encoding of the pairs, error replies, repeated or missing pairs,
  // and departures from the redirect address. Names and values are compared after decoding, so
  // "st%61te" counts as "state", while an escape in the path is not decoded and "/%63allback"
  // fails. Dot segments are resolved first, so "/x/../callback" passes. The scheme ignores case
  // but the host does not, and a bare "#" already counts as a fragment.
  const Case cases[] = {
      {ok + s + "&code=abc", "code:abc"},
      {ok + "code=abc&" + s, "code:abc"},
      {"COM.OVRIMVPN.DESKTOP://auth/callback?" + s + "&code=abc", "code:abc"},
      {ok + s + "&code=a%26b%3Dc+d", "code:a&b=c d"},
      {ok + "st%61te=" + std::string(kState) + "&code=x", "code:x"},
      {ok + s + "&error=access_denied&code=abc", "cancelled"},
      {ok + s + "&error", "cancelled"},
      {ok + "state=wrong&error=access_denied", "invalidCallback"},
      {ok + s + "&" + s + "&code=abc", "invalidCallback"},
      {ok + s + "&code=a&code=b", "invalidCallback"},
      {ok + s + "&code=", "invalidCallback"},
      {ok + s, "invalidCallback"},
      {ok + "code=abc", "invalidCallback"},
      {ok + s + "x&code=abc", "invalidCallback"},
      // An encoded "&" keeps the state value whole, so it no longer matches.
      {ok + "state=" + std::string(kState) + "%26code%3Dabc", "invalidCallback"},
      {"com.ovrimvpn.desktop://Auth/callback?" + s + "&code=abc", "invalidCallback"},
      {"com.ovrimvpn.desktop://auth/callback/?" + s + "&code=abc", "invalidCallback"},
      {"com.ovrimvpn.desktop://auth:443/callback?" + s + "&code=abc", "invalidCallback"},
      {"com.ovrimvpn.desktop://user@auth/callback?" + s + "&code=abc", "invalidCallback"},
      {"com.ovrimvpn.desktop://:pw@auth/callback?" + s + "&code=abc", "invalidCallback"},
      {ok + s + "&code=abc#", "invalidCallback"},
      {ok + s + "&code=abc#frag", "invalidCallback"},
      {"com.ovrimvpn.desktop:/auth/callback?" + s + "&code=abc", "invalidCallback"},
      {"https://auth/callback?" + s + "&code=abc", "invalidCallback"},
      {"com.ovrimvpn.desktop://auth/%63allback?" + s + "&code=abc", "invalidCallback"},
      {"com.ovrimvpn.desktop://auth/x/../callback?" + s + "&code=abc", "code:abc"},
      {"com.ovrimvpn.desktop://au<th/callback?" + s + "&code=abc", "invalidCallback"},
  };
  for (const auto& c : cases) {
    // The rows share one expectation, so the trace is what tells which link failed.
    SCOPED_TRACE(c.link);
    EXPECT_EQ(parse(c.link), c.expected);
  }
}

TEST_F(SignIn, CallbackLengthLimit) {
  std::string link =
      "com.ovrimvpn.desktop://auth/callback?state=" + std::string(kState) + "&code=abc&pad=";
  // Pads the link to exactly kMaxCallbackBytes, which must pass, while one more byte must fail.
  // The "pad" pair also shows that unknown names are ignored.
  link.append(kMaxCallbackBytes - link.size(), 'p');
  EXPECT_EQ(parse(link), "code:abc");
  EXPECT_EQ(parse(link + "p"), "invalidCallback");
}

TEST_F(SignIn, CallbackExpiresAfterThreeMinutes) {
  const std::string link =
      "com.ovrimvpn.desktop://auth/callback?state=" + std::string(kState) + "&code=abc";
  // At 179 seconds the attempt is still good. One second more makes exactly 180, which already
  // counts as expired, so the limit itself lies outside the allowed time.
  clock_.advance(179s);
  EXPECT_EQ(parse(link), "code:abc");
  clock_.advance(1s);
  EXPECT_EQ(parse(link), "authenticationTimedOut");
  // The time-out is checked before anything else.
  EXPECT_EQ(parse("garbage"), "authenticationTimedOut");
  // A clock that reads earlier than the start does not expire the attempt.
  clock_.set_monotonic(attempt_.started - 1s);
  EXPECT_EQ(parse(link), "code:abc");
}

}  // namespace
}  // namespace ovrim::account

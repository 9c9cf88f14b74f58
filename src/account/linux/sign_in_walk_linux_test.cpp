// The sign-in against the fake backend over HTTPS under the build-time host names.

#include <netinet/in.h>
#include <sys/socket.h>

#include "account/api_errors.hpp"
#include "account/callback_url.hpp"
#include "account/testing/backend_fixture.hpp"
#include "platform/http/test_support/scoped_env.hpp"

namespace ovrim::account {
namespace {

using testing::BackendTest;

class SignInWalk : public BackendTest {};

// Encodes the pairs in the given order with the program's own serializer. The log is compared as
// text, so the order of the pairs matters in the expectations below.
std::string form(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  auto text = serialize_form(pairs);
  return std::string(text.data(), text.size());
}

// Takes one attempt through all steps: the browser link, the callback, the code exchange and the
// user information. Then it checks the result three times, in memory, on disk and in the requests
// the fake received.
TEST_F(SignInWalk, AuthorizeRedirectExchangeAndUserInformation) {
  auto attempt = new_sign_in_attempt(false, clock_);
  const std::string url = authorization_url(attempt);
  const std::string link = browse(attempt);
  // Only the callback link leads to the code. It is checked against the same attempt that built
  // the authorization URL.
  auto code = parse_auth_callback(attempt, link, clock_);
  ASSERT_TRUE(code.ok()) << code.code() << " " << link;
  // The last argument is asked whether the sign-in is still wanted. Returning false cancels it, as
  // AnAbandonedSignInRevokesItsTokens shows.
  auto user = sign_in_with_code(context(), attempt, code->view(), [] { return true; });
  ASSERT_TRUE(user.ok()) << user.code();
  EXPECT_EQ(user->id, 42u);
  EXPECT_EQ(user->username.view(), "demo");

  const host::Session stored = session();
  EXPECT_EQ(stored.user_id, 42u);
  EXPECT_EQ(stored.username.view(), "demo");
  // An exact comparison works because the test clock moves only when a test advances it.
  EXPECT_EQ(stored.expires_at, common::unix_now(clock_) + 3600);
  // Reads the vault again from the folder, so the comparison covers what was written and not the
  // copy in memory.
  auto loaded = host::load_vault(folder_);  // saved to "credentials.bin"
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->session, stored);

  const auto log = fake().log();
  // The indices below depend on exactly these three requests in this order: authorize, token, user
  // information.
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["host"], fake().signin_host());
  EXPECT_EQ(log[0]["path"], "/oidc/authorize");
  // The fake must see the query exactly as authorization_url wrote it, with no re-encoding on the
  // way.
  EXPECT_EQ(log[0]["query"], url.substr(url.find('?') + 1));

  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["path"], "/oidc/token");
  // The verifier goes out only here, in the exchange. The client names itself by client_id in the
  // body, which is why the request has no Authorization header.
  EXPECT_EQ(log[1]["body"], form({{"grant_type", "authorization_code"},
                                  {"client_id", "ovrimvpn-windows"},
                                  {"redirect_uri", "com.ovrimvpn.desktop://auth/callback"},
                                  {"code", code->view()},
                                  {"code_verifier", attempt.code_verifier.view()}}));
  ASSERT_NE(header(log[1], "Content-Type"), nullptr);
  EXPECT_EQ(*header(log[1], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header(log[1], "Authorization"), nullptr);
  EXPECT_EQ(header(log[1], "X-VPN-Error-Format"), nullptr);

  EXPECT_EQ(log[2]["method"], "GET");
  EXPECT_EQ(log[2]["path"], "/user/me");
  ASSERT_NE(header(log[2], "Authorization"), nullptr);
  // The user is looked up with the very token that ends up in the stored session.
  EXPECT_EQ(*header(log[2], "Authorization"), "Bearer " + std::string(stored.access_token.view()));
  EXPECT_EQ(log[2]["body"], "");

  for (const auto& entry : log) {
    // header returns null for a header that was not sent, so this means absent and not merely
    // empty.
    EXPECT_EQ(header(entry, "User-Agent"), nullptr) << entry.dump();
  }
}

// The counterpart of the walk above for calls to the backend host: these carry the bearer token
// and the error-format header, and a GET without a body has no Content-Type.
TEST_F(SignInWalk, BackendCallsCarryTheBearerAndNoUserAgent) {
  sign_in();
  fake().clear_log();
  auto reply = api_request(context(), "GET", "/client/account", std::nullopt, false);
  ASSERT_TRUE(reply.ok()) << reply.code();
  const auto& value = std::get<ApiValue>(*reply);
  // The reply comes with the account it was requested for, so that a caller can compare the
  // subject in the body with it.
  EXPECT_EQ(value.user_id, 42u);
  EXPECT_TRUE(check_account_subject(value.body, 42).ok());
  EXPECT_NE(context().backend_clock.load(), 0u);

  const auto log = fake().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["host"], fake().backend_host());
  EXPECT_EQ(*header(log[0], "Authorization"),
            "Bearer " + std::string(session().access_token.view()));
  EXPECT_EQ(*header(log[0], "X-VPN-Error-Format"), "1");
  EXPECT_EQ(header(log[0], "User-Agent"), nullptr);
  EXPECT_EQ(header(log[0], "Content-Type"), nullptr);

  ASSERT_EQ(records_.size(), 1u);
  // The action is built from the method and the path: GET and /client/account give
  // "getClientAccount".
  EXPECT_EQ(records_[0].action, "getClientAccount");
  EXPECT_EQ(records_[0].value, 200);
  EXPECT_FALSE(records_[0].code);
  EXPECT_TRUE(records_[0].operationId);
}

// A port that nothing listens on.
std::uint16_t dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, which lets the system pick a free one; getsockname then reads it
  // back. listen is never called, so a connection to that port finds no server.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The socket address holds the port in network byte order.
  return ntohs(address.sin_port);
}

// Every request would fail if it went through the dead proxy port, so success shows that the
// variables had no effect.
TEST_F(SignInWalk, ProxyVariablesAreIgnored) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_port());
  platform::http::test_support::ScopedEnv env;
  // Both spellings are set, because HTTP libraries differ in which of them they read.
  for (auto name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.set(name, proxy);
  }
  // An exception list inherited from the environment could make the hosts bypass the proxy, and
  // the test would then pass without proving anything.
  env.set("no_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);
  // Signs in after the variables are set, so the token and user requests are covered as well as
  // the backend call.
  sign_in();
  auto reply = api_request(context(), "GET", "/client/account", std::nullopt, false);
  EXPECT_TRUE(reply.ok()) << reply.code();
}

TEST_F(SignInWalk, ARedirectFromTheBackendIsNotFollowed) {
  sign_in();
  fake().clear_log();
  // The target is a real route on the same backend, so a followed redirect would leave a second
  // entry in the log.
  fake().fault({{"route", "GET /client/account"},
                {"status", 302},
                {"content_type", "text/html"},
                {"headers", {{"Location", std::string(kBackendBaseUrl) + "/client/devices"}}},
                {"body", "<html>moved</html>"}});
  auto reply = api_request(context(), "GET", "/client/account", std::nullopt, false);
  EXPECT_EQ(reply.code(), "invalid_response");
  // One request in all: the redirect is neither followed nor answered with another try.
  EXPECT_EQ(fake().log().size(), 1u);
  EXPECT_TRUE(requests_to("/client/devices").empty());
}

TEST_F(SignInWalk, AReplayedCodeIsRefused) {
  auto attempt = new_sign_in_attempt(false, clock_);
  const std::string code = code_for(attempt);
  // The first exchange uses up the code and stores a session.
  ASSERT_TRUE(sign_in_with_code(context(), attempt, code, [] { return true; }).ok());
  const host::Session before = session();
  auto again = sign_in_with_code(context(), attempt, code, [] { return true; });
  EXPECT_EQ(again.code(), "signInRequired");
  // A failed second sign-in must not clear or change the session that is already there.
  EXPECT_EQ(session(), before);
}

// The verifier proves that the exchange comes from whoever began the attempt. A wrong one is
// refused and also spends the code, so the rightful attempt fails afterwards too.
TEST_F(SignInWalk, AWrongVerifierIsRefusedAndBurnsTheCode) {
  auto attempt = new_sign_in_attempt(false, clock_);
  const std::string code = code_for(attempt);
  auto impostor = new_sign_in_attempt(false, clock_);
  // The nonce is made equal so that the verifier is the only thing wrong with this attempt.
  impostor.nonce = attempt.nonce;
  EXPECT_EQ(sign_in_with_code(context(), impostor, code, [] { return true; }).code(),
            "signInRequired");
  EXPECT_EQ(sign_in_with_code(context(), attempt, code, [] { return true; }).code(),
            "signInRequired");
  EXPECT_FALSE(has_session(context()));
}

TEST_F(SignInWalk, TheFakeRedirectsOnlyACompleteAuthorizationRequest) {
  auto attempt = new_sign_in_attempt(false, clock_);
  const std::string url = authorization_url(attempt);
  // Changes the first match in a valid URL. If the text to replace is not there, find returns npos
  // and replace throws, so a case cannot silently test an unchanged URL.
  auto replaced = [&url](std::string_view from, std::string_view to) {
    std::string changed = url;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  // Each address spoils one parameter and leaves the others valid: redirect address, client,
  // challenge method, response type, scope and state. The last one leaves the state empty and
  // moves its value to `x`.
  const std::string bad[] = {
      replaced("callback&", "callback%2F&"),
      replaced("client_id=ovrimvpn-windows", "client_id=other"),
      replaced("method=S256", "method=plain"),
      replaced("response_type=code", "response_type=token"),
      replaced("scope=openid+", "scope="),
      replaced("&state=", "&state=&x="),
  };
  for (const auto& address : bad) {
    SCOPED_TRACE(address);
    platform::http::HttpRequest request;
    request.url = address;
    auto reply = context().http().send(request);
    ASSERT_TRUE(reply.ok()) << reply.code();
    EXPECT_EQ(reply->head.status, 400);
    EXPECT_EQ(reply->head.find("Location"), nullptr);
  }
  // No code may have been issued for any of the refused requests, even one that was not sent back.
  EXPECT_EQ(fake().state()["codes"], 0);
}

TEST_F(SignInWalk, TheServersErrorRedirectCancels) {
  fake().settings({{"authorize_error", "access_denied"}});
  auto attempt = new_sign_in_attempt(true, clock_);
  // An error in the callback link is reported as a cancelled sign-in and no code is taken from it.
  EXPECT_EQ(parse_auth_callback(attempt, browse(attempt), clock_).code(), "cancelled");
}

TEST_F(SignInWalk, AStaleRefreshTokenEndsInSignInRequired) {
  sign_in();
  const host::Session first = session();
  // Naming the current access token as rejected forces a refresh well before the expiry, which
  // rotates both tokens.
  auto renewed = fresh_access_token(context(), first.access_token.view());
  ASSERT_TRUE(renewed.ok()) << renewed.code();
  const host::Session second = session();
  EXPECT_NE(second.refresh_token, first.refresh_token);
  EXPECT_NE(second.access_token, first.access_token);
  EXPECT_EQ(renewed->token, second.access_token);

  // The vault goes back to the first, already rotated refresh token.
  {
    std::lock_guard lock(context().vault_lock);
    context().vault.session = first;
  }
  // With nullopt as the rejected token a refresh is made only when the token is about to expire,
  // so the clock has to move.
  clock_.advance(std::chrono::seconds(3600));
  EXPECT_EQ(fresh_access_token(context(), std::nullopt).code(), "signInRequired");
  // The refusal is only reported; the session stays in the vault.
  EXPECT_EQ(session(), first);
}

TEST_F(SignInWalk, AnAbandonedSignInRevokesItsTokens) {
  auto attempt = new_sign_in_attempt(false, clock_);
  const std::string code = code_for(attempt);
  // The answer is false at the first question, yet the exchange has already produced tokens. They
  // are revoked and no session is stored.
  EXPECT_EQ(sign_in_with_code(context(), attempt, code, [] { return false; }).code(), "cancelled");
  EXPECT_FALSE(has_session(context()));
  const auto revokes = requests_to("/oidc/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(fake().state()["refresh_tokens"], 0);

  // Cancelled after the session was stored: cleared again, and revoked.
  fake().clear_log();
  int calls = 0;
  // The first code is spent, so the second half needs a new attempt.
  auto later = new_sign_in_attempt(false, clock_);
  // The counter makes the first answer true (1 < 2) and the second false (2 < 2), which places the
  // cancellation after the session was stored.
  EXPECT_EQ(
      sign_in_with_code(context(), later, code_for(later), [&] { return ++calls < 2; }).code(),
      "cancelled");
  EXPECT_FALSE(has_session(context()));
  EXPECT_EQ(requests_to("/oidc/revoke").size(), 1u);
  EXPECT_EQ(fake().state()["refresh_tokens"], 0);
  // Clearing the session in memory is not enough: the file must have lost it too, or it would be
  // back at the next load.
  auto loaded = host::load_vault(folder_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->session);
}

TEST_F(SignInWalk, AnIdTokenForAnotherNonceIsRefusedAndRevoked) {
  auto attempt = new_sign_in_attempt(false, clock_);
  const std::string code = code_for(attempt);
  // The copy keeps the verifier, so the exchange succeeds and only the nonce in the ID token fails
  // to match.
  SignInAttempt other = attempt;
  other.nonce = common::SecretString("another-nonce");
  EXPECT_EQ(sign_in_with_code(context(), other, code, [] { return true; }).code(),
            "invalid_response");
  EXPECT_FALSE(has_session(context()));
  EXPECT_EQ(requests_to("/oidc/revoke").size(), 1u);
  // The nonce is checked before the access token is put to use, so the user information is never
  // requested.
  EXPECT_TRUE(requests_to("/user/me").empty());
}

TEST_F(SignInWalk, RevokeTokenRemovesTheSessionAndRevokesItsRefreshToken) {
  sign_in();
  const host::Session before = session();
  {
    // Gives account 42 a device with a profile, to show which part of an identity outlives the
    // session.
    std::lock_guard lock(context().vault_lock);
    host::Identity identity;
    identity.id = common::new_uuid_v4();
    identity.private_key = common::SecretString("key");
    identity.profile = pipe::Profile{};
    context().vault.identities.emplace(42, identity);
  }
  fake().clear_log();
  // The session goes from the vault and its refresh token is revoked at the server, with a single
  // request.
  ASSERT_TRUE(revoke_token(context()).ok());
  EXPECT_FALSE(has_session(context()));
  const auto log = fake().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/oidc/revoke");
  EXPECT_EQ(log[0]["body"],
            form({{"client_id", "ovrimvpn-windows"}, {"token", before.refresh_token.view()}}));
  EXPECT_EQ(fake().state()["refresh_tokens"], 0);
  auto loaded = host::load_vault(folder_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->session);
  ASSERT_EQ(loaded->identities.count(42), 1u);
  EXPECT_FALSE(loaded->identities.at(42).profile);  // the device stays, its lease goes
  // Without a session nothing is sent.
  fake().clear_log();
  ASSERT_TRUE(revoke_token(context()).ok());
  EXPECT_TRUE(fake().log().empty());
}

}  // namespace
}  // namespace ovrim::account

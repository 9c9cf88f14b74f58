// Hostile and failing replies of the fake backend: each a clear error word, the stored tokens
// unchanged; the error mapping of backend replies; one refresh for a burst of rejected tokens.

#include <thread>

#include "account/api_errors.hpp"
#include "account/testing/backend_fixture.hpp"

namespace ovrim::account {
namespace {

using nlohmann::json;
using testing::BackendTest;

// A well-formed token reply. Cases that use it are wrong only around the body (status, content
// type, cut-off transfer), so a refusal cannot come from the members of the JSON.
constexpr const char* kTokens =
    R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"Bearer"})";

// One scripted reply and the word the caller must get for it. `what` only labels the failure
// output.
struct HostileCase {
  const char* what;
  // Each test adds its own route to a copy, because the case tables are const.
  json fault;  // without "route"
  const char* word;
};

class BackendReplies : public BackendTest {
 protected:
  // The raw bytes of the saved file. Comparing them shows a rewrite of the file that a look at the
  // session in memory would miss.
  std::string stored_file() { return read("credentials.bin"); }
};

// Each case makes the refresh fail in another way and then checks the word, the session in memory
// and the file on disk. Signing in once is enough, because every refused reply must leave the
// state as it was for the next case.
TEST_F(BackendReplies, HostileTokenRepliesLeaveTheStoredTokensAlone) {
  sign_in();
  clock_.advance(std::chrono::seconds(3600));  // the access token now needs a refresh
  const host::Session before = session();
  const std::string file = stored_file();
  // An empty read before and after would compare equal, so without this check the later comparison
  // could pass with nothing saved.
  ASSERT_FALSE(file.empty());
  // The words follow a pattern. A 200 whose content is wrong is "invalid_response". A cut-off
  // transfer, a 5xx or another success status such as 201 is "unavailable" and says nothing about
  // the tokens. A 400 or 401 with a JSON error means the grant is gone, "signInRequired", while a
  // 400 that is not JSON is "invalid_response", so a stray page does not send the user back to the
  // sign-in.
  const HostileCase cases[] = {
      {"wrong content type",
       {{"status", 200}, {"content_type", "text/html"}, {"body", kTokens}},
       "invalid_response"},
      {"no content type",
       {{"status", 200}, {"content_type", nullptr}, {"body", kTokens}},
       "invalid_response"},
      {"10 MB body",
       {{"status", 200}, {"body", "x"}, {"body_size", 10 * 1024 * 1024}},
       "invalid_response"},
      {"truncated JSON",
       {{"status", 200}, {"body", R"({"access_token":"a","refre)"}},
       "invalid_response"},
      {"transfer cut off", {{"status", 200}, {"body", kTokens}, {"truncate", true}}, "unavailable"},
      {"duplicate keys",
       {{"status", 200},
        {"body",
         R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_in":3600,"token_type":"Bearer"})"}},
       "invalid_response"},
      {"missing refresh token",
       {{"status", 200},
        {"body", R"({"access_token":"a","expires_in":3600,"token_type":"Bearer"})"}},
       "invalid_response"},
      {"expires in 0 s",
       {{"status", 200},
        {"body",
         R"({"access_token":"a","refresh_token":"r","expires_in":0,"token_type":"Bearer"})"}},
       "invalid_response"},
      {"token type mac",
       {{"status", 200},
        {"body",
         R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"mac"})"}},
       "invalid_response"},
      {"201 instead of 200", {{"status", 201}, {"body", kTokens}}, "unavailable"},
      {"gateway error page",
       {{"status", 502}, {"content_type", "text/html"}, {"body", "<html>Bad Gateway</html>"}},
       "unavailable"},
      {"server error, JSON",
       {{"status", 503}, {"body", R"({"error":"temporarily_unavailable"})"}},
       "unavailable"},
      {"refused, JSON",
       {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}},
       "signInRequired"},
      {"unauthorised client, JSON",
       {{"status", 401}, {"body", R"({"error":"invalid_client"})"}},
       "signInRequired"},
      {"refused, not JSON",
       {{"status", 400}, {"content_type", "text/plain"}, {"body", "no"}},
       "invalid_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fault left over from the case before could answer in place of this one.
    fake().clear_faults();
    json fault = c.fault;
    fault["route"] = "POST /oidc/token";
    fake().fault(fault);
    // With nullopt no token is reported as rejected, so the refresh happens only because the clock
    // has passed the expiry.
    EXPECT_EQ(fresh_access_token(context(), std::nullopt).code(), c.word);
    EXPECT_EQ(session(), before);
    EXPECT_EQ(stored_file(), file);
  }
  // The fake was never reached with the real refresh token, so it still works.
  fake().clear_faults();
  // The same call with the same stored tokens now succeeds, which shows that the failures above
  // neither spent nor damaged the refresh token.
  auto token = fresh_access_token(context(), std::nullopt);
  ASSERT_TRUE(token.ok()) << token.code();
  // A successful refresh also replaces the refresh token, and the new one must reach the file as
  // well.
  EXPECT_NE(session().refresh_token, before.refresh_token);
  EXPECT_NE(stored_file(), file);
}

// The code has already been exchanged when GET /user/me fails, so the backend has issued tokens
// that nobody will use. The sign-in must therefore store no session and send one revocation.
TEST_F(BackendReplies, HostileUserInformationEndsTheSignInAndRevokes) {
  // A 500 here ends in "signInRequired", not in "unavailable" as a 503 does during a refresh:
  // there is no session to fall back on, and the sign-in has to start again.
  const HostileCase cases[] = {
      {"id 0", {{"status", 200}, {"body", R"({"id":0,"username":"demo"})"}}, "invalid_response"},
      {"empty user name",
       {{"status", 200}, {"body", R"({"id":4,"username":""})"}},
       "invalid_response"},
      {"wrong content type",
       {{"status", 200}, {"content_type", "text/html"}, {"body", R"({"id":4,"username":"d"})"}},
       "invalid_response"},
      {"server error", {{"status", 500}, {"body", "{}"}}, "signInRequired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().clear_faults();
    // Emptied for each case, so that the count of revocations below belongs to this attempt alone.
    fake().clear_log();
    json fault = c.fault;
    fault["route"] = "GET /user/me";
    fake().fault(fault);
    // A new attempt and a new code each time, because the fake accepts a code once.
    auto attempt = new_sign_in_attempt(false, clock_);
    EXPECT_EQ(sign_in_with_code(context(), attempt, code_for(attempt), [] { return true; }).code(),
              c.word);
    EXPECT_FALSE(has_session(context()));
    EXPECT_EQ(requests_to("/oidc/revoke").size(), 1u);
  }
  // Counts the refresh tokens still alive in the fake after all cases, so a revocation that was
  // sent but named the wrong token would show here.
  EXPECT_EQ(fake().state()["refresh_tokens"], 0);
}

// Runs each reply through api_request on one route. The session survives from case to case, and
// the case that refreshes its token stands last.
TEST_F(BackendReplies, BackendErrorsMapToTheirWords) {
  sign_in();
  const host::Session before = session();
  const std::string padded_prefix = R"({"subject":"42","access":"active","pad":")";
  // Fills the body to the size limit. The prefix has 41 bytes and the closing quote and brace 2,
  // so 262144 - 41 - 2 = 262101 bytes of padding. The case of 262145 bytes adds a single "p" to
  // this.
  const std::string exact(262144 - padded_prefix.size() - 2, 'p');
  // The status and the body decide together: "rate_limited" keeps its word with a 429 but becomes
  // "unavailable" with a 503. `reason` is read before `code`, and an unknown reason is refused
  // without trying the code; only the reason "unavailable" gives way to it. The 401 is sent twice
  // because the first one is answered with a refresh and a second try.
  const HostileCase cases[] = {
      {"503 capacity", {{"status", 503}, {"body", R"({"code":"capacity"})"}}, "capacity"},
      {"503 node",
       {{"status", 503}, {"body", R"({"code":"node_unavailable"})"}},
       "node_unavailable"},
      {"503 rate limited",
       {{"status", 503}, {"body", R"({"code":"rate_limited"})"}},
       "unavailable"},
      {"429 rate limited",
       {{"status", 429}, {"body", R"({"code":"rate_limited"})"}},
       "rate_limited"},
      {"unknown reason wins",
       {{"status", 400}, {"body", R"({"reason":"mystery","code":"device_limit"})"}},
       "invalid_response"},
      {"reason unavailable yields to code",
       {{"status", 400}, {"body", R"({"reason":"unavailable","code":"device_limit"})"}},
       "device_limit"},
      {"403 forbidden",
       {{"status", 403}, {"body", R"({"reason":"forbidden","message":"x"})"}},
       "forbidden"},
      {"404 without the flag", {{"status", 404}, {"body", R"({"code":"not_found"})"}}, "not_found"},
      {"204", {{"status", 204}, {"body", ""}}, "invalid_response"},
      {"201 with an account",
       {{"status", 201}, {"body", R"({"subject":"42","access":"active"})"}},
       "invalid_response"},
      {"500 page",
       {{"status", 500}, {"content_type", "text/html"}, {"body", "<html/>"}},
       "unavailable"},
      {"200 page",
       {{"status", 200}, {"content_type", "text/html"}, {"body", R"({"subject":"42"})"}},
       "invalid_response"},
      {"200 of 262145 bytes",
       {{"status", 200}, {"body", padded_prefix + exact + "p\"}"}},
       "invalid_response"},
      {"200 duplicate keys",
       {{"status", 200}, {"body", R"({"subject":"42","subject":"43"})"}},
       "invalid_response"},
      {"200 cut off",
       {{"status", 200}, {"body", R"({"subject":"42"})"}, {"truncate", true}},
       "unavailable"},
      {"401 twice",
       {{"status", 401}, {"body", R"({"code":"unauthorized"})"}, {"times", 2}},
       "signInRequired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().clear_faults();
    json fault = c.fault;
    fault["route"] = "GET /client/account";
    fake().fault(fault);
    // The last argument says whether a 404 is an expected answer. Here it is false, so the 404
    // case yields its error word.
    EXPECT_EQ(api_request(context(), "GET", "/client/account", std::nullopt, false).code(), c.word);
  }
  // Exactly 262144 bytes of JSON are read.
  fake().clear_faults();
  // One byte less than the refused case above, with the same prefix and the same closing
  // characters, so only the length can make the difference.
  fake().fault(
      {{"route", "GET /client/account"}, {"status", 200}, {"body", padded_prefix + exact + "\"}"}});
  auto whole = api_request(context(), "GET", "/client/account", std::nullopt, false);
  ASSERT_TRUE(whole.ok()) << whole.code();
  // 404 where the caller expects it: absent, body unread.
  fake().fault({{"route", "POST /client/connection"}, {"status", 404}, {"body", "<html>"}});
  // With true as the last argument a 404 is a successful result that holds ApiAbsent, even with a
  // body that is not JSON.
  auto absent = api_request(context(), "POST", "/client/connection", R"({"deviceID":"x"})", true);
  ASSERT_TRUE(absent.ok()) << absent.code();
  EXPECT_TRUE(std::holds_alternative<ApiAbsent>(*absent));
  // Only the "401 twice" case refreshed the token.
  EXPECT_NE(session().access_token, before.access_token);
  // The log still holds the code exchange of sign_in, which goes to the same path, so only bodies
  // that begin with the refresh grant are counted.
  int refreshes = 0;
  for (const auto& e : requests_to("/oidc/token")) {
    refreshes += e["body"].get<std::string>().rfind("grant_type=refresh_token", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(refreshes, 1);
}

TEST_F(BackendReplies, TheBackendClockComesFromGoodDateHeadersOnly) {
  sign_in();
  // Sets the time the fake puts in its own Date header, which replies without a "date" in their
  // fault carry.
  fake().settings({{"clock", 1700000000}});
  const char* account = R"({"subject":"42","access":"active"})";
  fake().fault({{"route", "GET /client/account"},
                {"status", 200},
                {"body", account},
                {"date", "Wed, 31 Dec 1969 23:59:59 GMT"}});
  ASSERT_TRUE(api_request(context(), "GET", "/client/account", std::nullopt, false).ok());
  // The date lies one second before 1970 and is refused. The call itself still succeeds, as a bad
  // Date header is no reason to reject a reply.
  EXPECT_EQ(context().backend_clock.load(), 0u);
  // The fault answered one request and is used up, so this reply carries the clock of the fake.
  ASSERT_TRUE(api_request(context(), "GET", "/client/account", std::nullopt, false).ok());
  EXPECT_EQ(context().backend_clock.load(), 1700000000u);
  // Two days and one second after the stored time. If the control character did not cause a
  // refusal, the clock would move to 1700172801.
  fake().fault({{"route", "GET /client/account"},
                {"status", 200},
                {"body", account},
                {"date", "Thu, 16 Nov 2023 22:13:21\x01GMT"}});
  ASSERT_TRUE(api_request(context(), "GET", "/client/account", std::nullopt, false).ok());
  fake().fault(
      {{"route", "GET /client/account"}, {"status", 200}, {"body", account}, {"date", nullptr}});
  ASSERT_TRUE(api_request(context(), "GET", "/client/account", std::nullopt, false).ok());
  // Checked after both the malformed and the absent header: neither may reset or move the last
  // good value.
  EXPECT_EQ(context().backend_clock.load(), 1700000000u);
}

TEST_F(BackendReplies, NoReplyIsUnavailableAndRecorded) {
  sign_in();
  fake().fault({{"route", "GET /client/account"}, {"drop", true}});
  // Drops whatever the sign-in recorded, so that index 0 below is the record of this call.
  records_.clear();
  EXPECT_EQ(api_request(context(), "GET", "/client/account", std::nullopt, false).code(),
            "unavailable");
  ASSERT_EQ(records_.size(), 1u);
  // The record has its own code, "unknown", while the caller gets "unavailable". The value, which
  // holds the HTTP status when there is a reply, stays empty.
  EXPECT_EQ(records_[0].code.value_or(""), "unknown");
  EXPECT_FALSE(records_[0].value);
}

TEST_F(BackendReplies, ABurstOfRejectedTokensCostsOneRefresh) {
  sign_in();
  const host::Session before = session();
  constexpr int kCallers = 4;
  // The old token is refused, slowly, so that the callers that use it are in flight together.
  fake().fault({{"route", "GET /client/devices"},
                {"bearer", std::string(before.access_token.view())},
                {"status", 401},
                {"body", R"({"code":"unauthorized"})"},
                {"delay_ms", 400},
                {"times", -1}});
  fake().clear_log();
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed.
  std::vector<std::string> words(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value, because the loop changes `i` while the threads run.
    callers.emplace_back([&, i] {
      auto r = api_request(context(), "GET", "/client/devices", std::nullopt, false);
      words[std::size_t(i)] = r ? "ok" : r.code();
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& w : words) EXPECT_EQ(w, "ok");
  // Callers refused with the old token must notice that another one has already replaced it and
  // use the new token. Refreshing again would give two or more requests here.
  EXPECT_EQ(requests_to("/oidc/token").size(), 1u);
  // Each caller was refused at most once.
  EXPECT_LE(requests_to("/client/devices").size(), 2u * kCallers);
  EXPECT_NE(session().refresh_token, before.refresh_token);
}

TEST_F(BackendReplies, TokensAreRefreshedAMinuteBeforeTheyExpire) {
  sign_in();
  fake().clear_log();
  // At 3539 s the token has 61 s left and is used as it is. One second later 60 s are left, and
  // that already counts as due.
  clock_.advance(std::chrono::seconds(3600 - 61));
  ASSERT_TRUE(fresh_access_token(context(), std::nullopt).ok());
  EXPECT_TRUE(requests_to("/oidc/token").empty());
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(fresh_access_token(context(), std::nullopt).ok());
  EXPECT_EQ(requests_to("/oidc/token").size(), 1u);
}

// The refresh must compare the stored session with the one it started from before it saves the
// reply. If it did not, a late answer would overwrite the tokens of a newer sign-in.
TEST_F(BackendReplies, ASessionReplacedDuringTheRefreshIsNotOverwritten) {
  sign_in();
  const host::Session mine = session();
  fake().fault({{"route", "POST /oidc/token"}, {"delay_ms", 1000}});  // delays, then answers
  fake().clear_log();
  std::thread other([&] {
    // Once the refresh is on its way, another sign-in replaces the session's tokens.
    for (int i = 0; i < 600 && requests_to("/oidc/token").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This only works in time if the refresh does not hold vault_lock while it waits for the
    // reply.
    std::lock_guard lock(context().vault_lock);
    context().vault.session->refresh_token = common::SecretString("someone-else's");
  });
  // Passing the current access token as the rejected one forces a refresh although it has not
  // expired.
  EXPECT_EQ(fresh_access_token(context(), mine.access_token.view()).code(), "signInRequired");
  other.join();
  EXPECT_EQ(session().refresh_token.view(), "someone-else's");
  // Only the refresh token was swapped above, so an unchanged access token shows that no part of
  // the late reply was stored.
  EXPECT_EQ(session().access_token, mine.access_token);
}

// Checks the fake itself, since other tests can rely on it for ownership and bearer checks only if
// it really enforces them.
TEST_F(BackendReplies, TheFakeEnforcesBearerTokensAndDeviceOwnership) {
  const std::string device = R"({"deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
  const std::string registration =
      R"({"appVersion":"0.4.5","deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("name":"Windows PC","platform":"windows",)"
      R"("publicKey":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="})";
  sign_in();
  auto mine = api_request(context(), "POST", "/client/device", registration, false);
  ASSERT_TRUE(mine.ok()) << mine.code();
  const auto* registered = std::get<ApiValue>(*mine).body.find("device");
  ASSERT_NE(registered, nullptr);
  // With nullopt an id must be present and valid but may be any UUID; the subject must still be
  // account 42.
  EXPECT_TRUE(check_response_subject(*registered, 42, std::nullopt).ok());
  // Another account may neither take over nor use nor revoke that device.
  fake().settings({{"user", {{"id", 43}, {"username", "other"}}}});
  sign_in();
  EXPECT_EQ(session().user_id, 43u);
  // Registering the device of another account is "forbidden", whereas using or revoking it is
  // "not_found". The 404 appears as a word because the last argument is false.
  EXPECT_EQ(api_request(context(), "POST", "/client/device", registration, false).code(),
            "forbidden");
  EXPECT_EQ(api_request(context(), "POST", "/client/connection", device, false).code(),
            "not_found");
  EXPECT_EQ(api_request(context(), "POST", "/client/revoke", device, false).code(), "not_found");
  // A token the fake never issued is refused; one refresh gets a real one.
  {
    std::lock_guard lock(context().vault_lock);
    context().vault.session->access_token = common::SecretString("forged");
  }
  fake().clear_log();
  // The forged token is refused, the untouched refresh token buys a new one, and the repeated
  // request succeeds within this one call.
  EXPECT_TRUE(api_request(context(), "GET", "/client/account", std::nullopt, false).ok());
  EXPECT_EQ(requests_to("/oidc/token").size(), 1u);
}

}  // namespace
}  // namespace ovrim::account

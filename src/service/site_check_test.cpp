// "siteCheck" against a real loopback server standing in for the routing core's controller.

#include "service/site_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/http/test_support/scripted_server.hpp"
#include "service/command_fixture.hpp"

namespace ovrim::service {
namespace {

using namespace std::chrono_literals;
using platform::http::test_support::make_reply;
using platform::http::test_support::ScriptedReply;
using platform::http::test_support::ScriptedServer;
using testing::kAlice;
using testing::kBob;

pipe::SiteCheck site_check(std::string url = "example.com", bool ready_only = false) {
  return pipe::SiteCheck{std::move(url), ready_only};
}

// The code word of a refusal; "answered" for a reply.
std::string word(const DispatchResult& result) { return result ? "answered" : result.code(); }

// The finding as compact JSON text; "-" when the reply has none.
std::string finding_of(const pipe::Reply& reply) {
  if (!reply.site_finding) return "-";
  std::string text;
  common::json::StringWriter out(text);
  common::json::write_value(out, *reply.site_finding);
  return text;
}

class SiteCheckTest : public testing::CommandFixture {
 protected:
  // Alice's connection with country routing on, made by "start"; its controller is `server`.
  std::shared_ptr<testing::FakeSession> connect(const ScriptedServer& server) {
    // The start must be complete before the port is set, because `last_session()` has to be the
    // session this start made. Setting the port so late is enough: the handler asks the engine
    // session for its controller access anew on each "siteCheck".
    auto start = valid_start();
    start.policy.country_routing = true;
    EXPECT_TRUE(send(std::move(start)).ok());
    EXPECT_TRUE(phase_is("connected"));
    EXPECT_TRUE(settled());
    auto session = engine_->last_session();
    session->port = server.port();
    return session;
  }

  // The bytes of the status record as stored, with `finding` as its siteFinding.
  std::string stored_with(std::string_view finding) {
    pipe::Reply expected;
    {
      // The copy is taken under the lock because handlers on the runtime use the same record;
      // parsing and serialising work on the copy and need no lock.
      std::lock_guard lock(state_->state_lock);
      expected = state_->status;
    }
    expected.site_finding = common::json::parse(finding).value();
    return std::string(common::as_text(pipe::serialize_reply(expected)));
  }

  // Starts the request as Alice and returns without waiting, so a test can change the state while
  // the exchange is still open. The future gives the outcome later.
  std::future<std::optional<DispatchResult>> start_site_check() {
    return runtime_.spawn(
        testing::as_optional(table_.dispatch(pipe::Command{site_check()}, kAlice, state_)));
  }
};

TEST_F(SiteCheckTest, AsksWithTheSiteAsSentAndAnswersTheStoredStatusWithTheFinding) {
  // The server names "route" before "country" and the expected text has them the other way round,
  // so the comparison also shows that the order of the controller's members does not matter.
  ScriptedServer server({make_reply(200, R"({"route":"direct","country":"BY"})")});
  connect(server);
  // The capital E shows that the text itself is sent on, not a normalised address. The quotes and
  // the backslash need JSON escapes, so `"x"\y` must arrive as `\"x\"\\y` in the body below.
  const auto reply = send(site_check(R"(Example.com/a?q="x"\y)", true));
  ASSERT_TRUE(reply) << reply.code();
  // Not the status reply: no capabilities, no routing policy version, just the record.
  EXPECT_EQ(std::string(common::as_text(pipe::serialize_reply(*reply))),
            stored_with(R"({"country":"BY","route":"direct"})"));
  EXPECT_EQ(reply->phase, "connected");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  // `rfind` with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(request.rfind("POST /sites/check HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nAuthorization: Bearer controller-secret\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  const std::string body = R"({"readyOnly":true,"url":"Example.com/a?q=\"x\"\\y"})";
  // Guards the unsigned subtraction below: a request shorter than the body and the blank line
  // would wrap round, and `substr` would throw instead of reporting a failed check.
  ASSERT_GE(request.size(), body.size() + 4);
  EXPECT_EQ(request.substr(request.size() - body.size() - 4), "\r\n\r\n" + body);
}

TEST_F(SiteCheckTest, FindingsAreAnyOneJsonValueOfAtMost8192Bytes) {
  // The two quotation marks count towards the limit: 8190 letters and 2 quotes make 8192 bytes,
  // which still pass, and one more letter makes 8193.
  const std::string largest = '"' + std::string(kMaxSiteFindingBytes - 2, 'a') + '"';
  const std::string too_large = '"' + std::string(kMaxSiteFindingBytes - 1, 'a') + '"';
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string expected;  // the finding's JSON text, or the code word
    bool finding;
  };
  // The status is judged before the body. "{}" with 404 and "null" with 500 are valid JSON and
  // still give "invalid_request", and the 403 with 8193 bytes gives that word too, not the
  // "invalid_response" of an oversized finding. The two 8193-byte cases with status 200 must end
  // alike whether or not the length is announced, since the limit is applied to the pieces as they
  // arrive.
  const Case cases[] = {
      {"null", make_reply(200, "null"), "null", true},
      {"number", make_reply(200, "42"), "42", true},
      {"array with space", make_reply(202, " [true,\"x\"]\n"), R"([true,"x"])", true},
      {"8192 bytes", make_reply(200, largest), largest, true},
      {"8193 bytes announced", make_reply(200, too_large), "invalid_response", false},
      {"8193 bytes unannounced", make_reply(200, too_large, {}, false), "invalid_response", false},
      {"not JSON", make_reply(200, "{\"route\":"), "invalid_response", false},
      {"two values", make_reply(200, "1 2"), "invalid_response", false},
      {"empty", make_reply(200, ""), "invalid_response", false},
      {"not found", make_reply(404, "{}"), "invalid_request", false},
      {"redirect", make_reply(302, "", {{"Location", "http://127.0.0.1:9/"}}), "invalid_request",
       false},
      {"server error", make_reply(500, "null"), "invalid_request", false},
      {"refusal with a long body", make_reply(403, too_large), "invalid_request", false},
  };
  std::vector<ScriptedReply> script;
  // The replies are scripted in the order of `cases`, because the loop below sends one request per
  // case in that same order.
  for (const auto& c : cases) script.push_back(c.reply);
  ScriptedServer server(std::move(script));
  connect(server);
  for (const auto& c : cases) {
    const auto reply = send(site_check());
    if (c.finding) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.code();
      EXPECT_EQ(finding_of(*reply), c.expected) << c.name;
    } else {
      EXPECT_EQ(word(reply), c.expected) << c.name;
    }
  }
  // One connection per case: a retry would add one, and a connection kept for the next request
  // would leave one out.
  EXPECT_EQ(server.connections(), std::size(cases));
}

TEST_F(SiteCheckTest, RefusalsBeforeTheExchangeComeInOrderAndAskNothing) {
  ScriptedServer server({make_reply(200, "true")});
  struct Case {
    const char* name;
    bool owner;
    bool session_active;
    bool connected;
    std::optional<bool> country_routing;  // none: no policy
    bool engine_session;
    std::string url;
    std::string expected;
  };
  // Most rows also fail checks that come later, and the expected word shows which check wins. The
  // row with the ended session is also not connected and has neither policy nor engine session,
  // yet it must give "permissionDenied". The bad address stands last with all else in order,
  // because the site is parsed only after the engine session has been found.
  const Case cases[] = {
      {"never had an owner", false, true, true, true, true, "example.com", "permissionDenied"},
      {"owner's session ended", true, false, false, {}, false, "x", "permissionDenied"},
      {"not connected", true, true, false, {}, false, "x", "busy"},
      {"no policy", true, true, true, {}, false, "x", "splitRoutingDisabled"},
      {"country routing off", true, true, true, false, true, "x", "splitRoutingDisabled"},
      {"no engine session", true, true, true, true, false, "x", "busy"},
      {"not a site", true, true, true, true, true, "ftp://example.com", "invalid_request"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(state_->state_lock);
      state_->session_owner.reset();
      if (c.owner) state_->session_owner = SessionOwner{kAlice.owner, kAlice.session};
      state_->status.phase = c.connected ? "connected" : "connecting";
      state_->status.connected = c.connected;
      state_->status.policy.reset();
      if (c.country_routing) {
        state_->status.policy.emplace();
        state_->status.policy->country_routing = *c.country_routing;
      }
    }
    // The session points at the live server, so a question that slipped past the checks would show
    // up in the connection count after the loop.
    auto session = std::make_shared<testing::FakeSession>();
    session->port = server.port();
    state_->engine_session = c.engine_session ? session : nullptr;
    // `inactive_session_` names the session that counts as ended; 0xFFFFFFFF is used here when
    // Alice's is to stay active.
    inactive_session_ = c.session_active ? 0xFFFFFFFF : kAlice.session;
    EXPECT_EQ(word(send(site_check(c.url))), c.expected) << c.name;
  }
  EXPECT_EQ(server.connections(), 0u);
  // Another user is refused by the owner of a running connection before anything else.
  inactive_session_ = 0xFFFFFFFF;
  // The last case left Alice as owner of a connected state with country routing on, and the site
  // here is valid, so only the owner check can refuse Bob.
  EXPECT_EQ(word(send(site_check(), kBob)), "permissionDenied");
}

TEST_F(SiteCheckTest, AChangeDuringTheExchangeIsCheckedAfterIt) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string expected;
  };
  // Each change trips a different check of `answer_after_exchange`. An accepted stop changes the
  // generation, which is compared first, hence "busy"; the other two leave the generation alone
  // and so get as far as the country routing check and the session check.
  const Case cases[] = {
      {"stop accepted", [this] { ASSERT_TRUE(send(pipe::Stop{})); }, "busy"},
      {"country routing switched off",
       [this] {
         std::lock_guard lock(state_->state_lock);
         state_->status.policy->country_routing = false;
       },
       "splitRoutingDisabled"},
      {"owner's session ended", [this] { inactive_session_ = kAlice.session; }, "permissionDenied"},
  };
  for (const auto& c : cases) {
    // The controller answers only after a pause in which the test makes its change.
    ScriptedReply slow = make_reply(200, "true");
    slow.gap = 500ms;
    ScriptedServer server({slow});
    connect(server);
    auto pending = start_site_check();
    // Once the server has a connection, the checks before the exchange have passed, so the refusal
    // can come only from the checks after it.
    ASSERT_TRUE(testing::eventually([&] { return server.connections() == 1; })) << c.name;
    c.change();
    EXPECT_EQ(word(*pending.get()), c.expected) << c.name;
    inactive_session_ = 0xFFFFFFFF;
    // In the first case this is a second stop, and it must be accepted as well. Waiting for
    // "disconnected" and for the tasks to settle lets the next case connect from a clean start.
    ASSERT_TRUE(send(pipe::Stop{}));
    ASSERT_TRUE(phase_is("disconnected"));
    ASSERT_TRUE(settled());
  }
}

TEST_F(SiteCheckTest, AControllerThatCannotBeReachedIsServiceUnavailable) {
  // A server is opened only to obtain a port number; when the block ends it is gone and nothing
  // listens there any more.
  std::uint16_t closed_port = 0;
  {
    ScriptedServer gone({make_reply(200, "true")});
    closed_port = gone.port();
  }
  ScriptedServer server({make_reply(200, "true")});
  // `connect` needs a server and sets its port, so the session's port is replaced by the closed
  // one afterwards.
  connect(server)->port = closed_port;
  EXPECT_EQ(word(send(site_check())), "serviceUnavailable");
}

}  // namespace
}  // namespace ovrim::service

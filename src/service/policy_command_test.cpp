// "policy" against the scripted engine, with the routing core's controller played by a real
// loopback HTTP server and the pauses between tries on manual timers.

#include "service/policy_command.hpp"

#include <gtest/gtest.h>

#include "service/policy_fixture.hpp"

namespace ovrim::service {
namespace {

using testing::eventually;
using testing::kAlice;
using testing::make_reply;
using testing::ScriptedReply;
using testing::ScriptedServer;

using Policy = testing::PolicyFixture;

const std::string kExpected = testing::digest_of(testing::new_policy());
// The digest of a default policy, used as the answer of a core that has not taken up the new
// rules.
const std::string kStale = testing::digest_of(pipe::RoutingPolicy{});

// Two stale answers and then the right one make three tries with a pause after each failed one:
// three requests, two pauses. The rule files are written once, before the first try, and not again
// between tries.
TEST_F(Policy, AppliesThePolicyOnceTheCoreReportsItsDigest) {
  ScriptedServer server({testing::digest_reply(kStale), testing::digest_reply(kStale),
                         testing::digest_reply(kExpected)});
  const auto session = connect(server);
  const auto command = policy_command();

  const auto outcome = run_policy(command);

  ASSERT_TRUE(outcome.result.ok()) << outcome.result.code();
  EXPECT_EQ(outcome.result->policy, command.policy);
  EXPECT_EQ(status().policy, command.policy);
  EXPECT_EQ(outcome.pauses, 2);
  EXPECT_EQ(session->rule_writes.load(), 1);
  EXPECT_EQ(session->written_policy, command.policy);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    // rfind from position 0 can match only at the very start, so this tests the request line as a
    // prefix.
    EXPECT_EQ(request.rfind("GET /apps HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nAuthorization: Bearer controller-secret\r\n"), std::string::npos)
        << request;
  }
}

// The first two cases break two rules at once, so the word shows which check comes first: a
// version 4 command for another device would be "busy" if the device were looked at before the
// version. The others break one rule each.
TEST_F(Policy, ChecksBeforeTheExchangeAnswerInOrderAndWriteNothing) {
  ScriptedServer server({testing::digest_reply(kExpected)});
  const auto session = connect(server);
  const pipe::RoutingPolicy start_policy = *status().policy;
  const auto other_device = *common::parse_uuid("11111111-2222-4333-8444-555555555555");
  struct Case {
    const char* what;
    std::function<void(pipe::Policy&)> change;
    const char* word;
  };
  // Wraps a change of the status so that it is made under state_lock, the lock under which the
  // handler reads it. The change is captured by copy because the returned function outlives this
  // call.
  const auto in_status = [this](std::function<void(pipe::Reply&)> change) {
    return [this, change](pipe::Policy&) {
      std::lock_guard lock(state_->state_lock);
      change(state_->status);
    };
  };
  const Case cases[] = {
      {"version 4, before another device",
       [&](pipe::Policy& c) {
         c.routing_policy_version = 4;
         c.device_id = other_device;
       },
       "unsupportedRoutingPolicy"},
      {"no owner, before not connected",
       [this](pipe::Policy&) {
         std::lock_guard lock(state_->state_lock);
         state_->session_owner.reset();
         state_->status.connected = false;
       },
       "permissionDenied"},
      {"the owner's session not active",
       [this](pipe::Policy&) { inactive_session_ = kAlice.session; }, "permissionDenied"},
      {"another device", [&](pipe::Policy& c) { c.device_id = other_device; }, "busy"},
      {"no device recorded", in_status([](pipe::Reply& s) { s.device_id.reset(); }), "busy"},
      {"not connected", in_status([](pipe::Reply& s) { s.connected = false; }), "busy"},
      {"an update holds the installation",
       [this](pipe::Policy&) {
         // Only whether the gate gives a word counts; the word itself is not passed on, and the
         // caller gets "busy".
         std::lock_guard lock(gate_mutex_);
         gate_word_ = "updateRepairRequired";
       },
       "busy"},
      {"no engine session", [this](pipe::Policy&) { state_->engine_session.reset(); }, "busy"},
  };
  for (const auto& c : cases) {
    auto command = policy_command();
    c.change(command);
    EXPECT_EQ(run_policy(command).result.code(), c.word) << c.what;
    // Back to Alice's running connection for the next case.
    {
      std::lock_guard lock(state_->state_lock);
      state_->session_owner = SessionOwner{kAlice.owner, kAlice.session};
      state_->status.connected = true;
      state_->status.device_id = testing::fixtures::valid_profile().device_id;
    }
    // The test's own `session` outlasts the case that resets engine_session, so the same object,
    // with its count of rule writes, is put back.
    state_->engine_session = session;
    inactive_session_ = 0xFFFFFFFF;
    std::lock_guard lock(gate_mutex_);
    gate_word_.reset();
  }
  EXPECT_EQ(session->rule_writes.load(), 0);
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(status().policy, start_policy);
}

TEST_F(Policy, RuleFileAndDigestWordsArePassedOn) {
  ScriptedServer server({testing::digest_reply(kExpected)});
  const auto session = connect(server);
  session->rule_word = "storageUnavailable";
  EXPECT_EQ(run_policy(policy_command()).result.code(), "storageUnavailable");
  session->rule_word.reset();

  // The files are written first; a list the digest refuses still stops the command before the
  // exchange.
  auto command = policy_command();
  command.policy.apps = {"c:\\apps\\a.exe"};  // not in canonical form
  EXPECT_EQ(run_policy(command).result.code(), "invalidConfiguration");
  // One write for each command: the one refused with "storageUnavailable" is counted too.
  EXPECT_EQ(session->rule_writes.load(), 2);
  EXPECT_EQ(server.connections(), 0u);
}

// Blanks after the object are still valid JSON, so only the length of the body decides. `size`
// must not be below the length of the object, or resize() would cut it.
std::string padded_digest_body(std::size_t size) {
  std::string body = R"({"digest":")" + kExpected + R"("})";
  body.resize(size, ' ');
  return body;
}

TEST_F(Policy, EveryKindOfFailedTryIsFollowedByAPauseAndAnotherTry) {
  ScriptedServer unused({testing::digest_reply(kExpected)});
  const auto session = connect(unused);
  const std::string good = R"({"digest":")" + kExpected + R"("})";
  std::string upper = kExpected;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    ScriptedReply reply;
  };
  // The bodies with a wrong status carry the right digest, so only the status can fail them; 300
  // is the first value past the accepted range. Likewise the oversized bodies are padded to 4097
  // bytes, one over the cap, and "body cut short" announces 500 bytes but sends only the object.
  const Case cases[] = {
      {"status 404", make_reply(404, good)},
      {"status 500", make_reply(500, good)},
      {"status 300", make_reply(300, good)},
      {"not HTTP", ScriptedReply{"NOT HTTP AT ALL\r\n\r\n", {good}}},
      {"body cut short",
       ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n",
                     {good}}},
      {"body over the cap, announced", make_reply(200, padded_digest_body(kMaxAppsBodyBytes + 1))},
      {"body over the cap, unannounced",
       make_reply(200, padded_digest_body(kMaxAppsBodyBytes + 1), {}, false)},
      {"not JSON", make_reply(200, "digest=" + kExpected)},
      {"an array", make_reply(200, R"([")" + kExpected + R"("])")},
      {"no digest", make_reply(200, R"({"hash":")" + kExpected + R"("})")},
      {"digest not a text", make_reply(200, R"({"digest":42})")},
      {"digest in upper case", testing::digest_reply(upper)},
      {"digest twice",
       make_reply(200, R"({"digest":")" + kExpected + R"(","digest":")" + kExpected + R"("})")},
      {"the old digest", testing::digest_reply(kStale)},
  };
  for (const auto& c : cases) {
    // The bad answer comes first and a good one second, so one pause and two connections show that
    // the failure was noticed and did not end the command.
    ScriptedServer server({c.reply, make_reply(200, good)});
    // The session outlives the servers: each command reads the port anew, so changing it here
    // sends the next exchange to this case's server.
    session->port = server.port();
    const auto outcome = run_policy(policy_command());
    EXPECT_TRUE(outcome.result.ok()) << c.what << ": " << outcome.result.code();
    EXPECT_EQ(outcome.pauses, 1) << c.what;
    EXPECT_EQ(server.connections(), 2u) << c.what;
  }
  // A body of exactly the cap is read.
  ScriptedServer at_cap({make_reply(200, padded_digest_body(kMaxAppsBodyBytes))});
  session->port = at_cap.port();
  const auto outcome = run_policy(policy_command());
  EXPECT_TRUE(outcome.result.ok()) << outcome.result.code();
  EXPECT_EQ(outcome.pauses, 0);
}

TEST_F(Policy, GivesUpAfterFiftyTriesAndKeepsTheRuleFiles) {
  // One stale reply serves every connection, so all 50 tries fail; the loop returns after the 50th
  // without sleeping, which leaves 49 pauses and no timer pending.
  ScriptedServer server({testing::digest_reply(kStale)});
  const auto session = connect(server);
  const auto start_policy = status().policy;

  const auto outcome = run_policy(policy_command());

  EXPECT_EQ(outcome.result.code(), "serviceUnavailable");
  EXPECT_EQ(server.connections(), static_cast<std::size_t>(kAppsDigestTries));
  EXPECT_EQ(outcome.pauses, kAppsDigestTries - 1);  // none after the last try
  EXPECT_EQ(timers_.pending(), 0u);
  EXPECT_EQ(session->rule_writes.load(), 1);
  // The files keep the new policy though the command failed; the status changes only after the
  // digest has been reported.
  EXPECT_EQ(session->written_policy, policy_command().policy);
  EXPECT_EQ(status().policy, start_policy);
}

TEST_F(Policy, AConnectionThatChangedDuringTheExchangeIsNotGivenThePolicy) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"stopped", [this] { EXPECT_TRUE(send(pipe::Stop{}).ok()); }},
      {"another device",
       [this] {
         std::lock_guard lock(state_->state_lock);
         state_->status.device_id = *common::parse_uuid("11111111-2222-4333-8444-555555555555");
       }},
  };
  for (const auto& c : cases) {
    // The stale answer forces one pause, in which the connection is changed; the second answer
    // then reports the right digest. The "busy" therefore comes from the last look at the status,
    // not from the exchange.
    ScriptedServer server({testing::digest_reply(kStale), testing::digest_reply(kExpected)});
    connect(server);
    const auto outcome = run_policy(policy_command(), [&](int) { c.change(); });
    EXPECT_EQ(outcome.result.code(), "busy") << c.what;
    EXPECT_EQ(server.connections(), 2u) << c.what;
    EXPECT_NE(status().policy, policy_command().policy) << c.what;
    ASSERT_TRUE(settled());
  }
}

TEST_F(Policy, WaitsForTheEngineLockAndHoldsItOnlyUntilTheExchange) {
  ScriptedServer server({testing::digest_reply(kStale), testing::digest_reply(kExpected)});
  const auto session = connect(server);
  auto held = state_->engine_lock.try_lock();
  ASSERT_TRUE(held);
  auto answer = start_policy(policy_command());
  // Without this wait the zero writes below could merely mean that the command had not reached the
  // lock yet.
  ASSERT_TRUE(eventually([&] { return state_->engine_lock.waiting() == 1; }));
  EXPECT_EQ(session->rule_writes.load(), 0);
  held.reset();

  bool free_during_pause = false;
  const auto outcome = drive(std::move(answer), [&](int) {
    // The lock can be had here because the file work released it before the first try. The guard
    // is a temporary, gone at the end of the statement.
    free_during_pause = state_->engine_lock.try_lock().has_value();
  });
  EXPECT_TRUE(outcome.result.ok()) << outcome.result.code();
  EXPECT_TRUE(free_during_pause);
  EXPECT_EQ(session->rule_writes.load(), 1);
}

}  // namespace
}  // namespace ovrim::service

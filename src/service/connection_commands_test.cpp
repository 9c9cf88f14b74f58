// The ownership rule, "start" and the connect and disconnect tasks against a scripted engine.

#include "service/connection_commands.hpp"

#include <gtest/gtest.h>

#include "connection/config/test_fixtures.hpp"
#include "service/command_fixture.hpp"
#include "service/ownership.hpp"

namespace ovrim::service {
namespace {

using testing::AttemptScript;
using testing::eventually;
using testing::FakeEngine;
namespace fixtures = connection::testing;

using testing::kAlice;
using testing::kBob;

// The cases spell out the rule: an owner is cleared only when the connection is down, protection
// is not armed and the owner's session is inactive. Without an owner anyone is admitted; otherwise
// both user and session must match.
TEST(Ownership, OneTableOfCases) {
  const SessionOwner alice{kAlice.owner, kAlice.session};
  struct Case {
    const char* what;
    std::optional<SessionOwner> owner;
    Requester requester;
    bool disconnected, armed, owner_active;
    bool clear, admitted;
  };
  // The five flags are disconnected, armed and owner_active, then the expected clear and admitted.
  // For "owner gone" while disconnected they read true, false, false, so the owner is cleared and
  // Bob gets in; with armed set as well, Alice stays and Bob is refused.
  const Case cases[] = {
      {"no owner admits anyone", std::nullopt, kBob, false, false, true, false, true},
      {"the owner while connected", alice, kAlice, false, false, true, false, true},
      {"same user, other session", alice, {kAlice.owner, 7, 1}, false, false, true, false, false},
      {"other user, same session",
       alice,
       {kBob.owner, kAlice.session, 1},
       true,
       false,
       true,
       false,
       false},
      {"other user while connected, owner gone", alice, kBob, false, false, false, false, false},
      {"other user, disconnected, owner active", alice, kBob, true, false, true, false, false},
      {"other user, disconnected, owner gone", alice, kBob, true, false, false, true, true},
      {"armed keeps the owner", alice, kBob, true, true, false, false, false},
      {"the owner, everything released", alice, kAlice, true, false, false, true, true},
  };
  for (const auto& c : cases) {
    const auto verdict = judge_ownership(
        c.requester, OwnershipView{c.owner, c.disconnected, c.armed, c.owner_active});
    EXPECT_EQ(verdict.clear_owner, c.clear) << c.what;
    EXPECT_EQ(verdict.admitted, c.admitted) << c.what;
  }
  // Byte for byte: a SID that differs only in letter case is another user.
  EXPECT_FALSE(is_session_owner({"s-1-5-21-0-0-0-1000", 1, 0}, alice));
  // With no owner the two questions part: nobody is the owner, yet everybody is admitted.
  EXPECT_FALSE(is_session_owner(kAlice, std::nullopt));
  EXPECT_TRUE(owner_admits(kAlice, std::nullopt));
}

using Commands = testing::CommandFixture;

// Several cases break two things at once, so the word in the answer tells which check spoke first.
TEST_F(Commands, StartChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(pipe::Start&)> change;
    const char* word;
  };
  const Case cases[] = {
      {"policy version before a bad profile",
       [](pipe::Start& s) {
         s.routing_policy_version = 4;
         s.profile.mtu = 0;
       },
       "unsupportedRoutingPolicy"},
      {"profile before a bad key",
       [](pipe::Start& s) {
         s.profile.mtu = 0;
         s.private_key = common::SecretString("short");
       },
       "invalidConfiguration"},
      {"key before a bad mode",
       [](pipe::Start& s) {
         s.private_key = common::SecretString("short");
         s.protocol_mode = "bogus";
       },
       "invalidConfiguration"},
      {"mode compared byte for byte", [](pipe::Start& s) { s.protocol_mode = "WireGuard"; },
       "invalid_request"},
      {"mode vless without a profile", [](pipe::Start& s) { s.protocol_mode = "vless"; },
       "vlessUnavailable"},
      {"a bad VLESS profile",
       [](pipe::Start& s) {
         s.vless = fixtures::valid_vless();
         s.vless->public_key = "x";
       },
       "invalidConfiguration"},
      {"the update gate before the owner",
       [this](pipe::Start&) {
         // Closes the gate and makes Alice's session inactive together; the gate's word must win
         // because check_start runs before the session is judged.
         std::lock_guard lock(gate_mutex_);
         gate_word_ = "updateRequired";
         inactive_session_ = kAlice.session;
       },
       "updateRequired"},
      {"an inactive session",
       [this](pipe::Start&) {
         // Only the gate is opened here. Alice's session is still inactive from the case before,
         // so these two cases have to stay in this order.
         std::lock_guard lock(gate_mutex_);
         gate_word_.reset();
       },
       "permissionDenied"},
  };
  for (const auto& c : cases) {
    auto start = valid_start();
    c.change(start);
    const auto reply = send(std::move(start));
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.code(), c.word) << c.what;
  }
  // All the checks come before the generation advances, so none of the refused starts may leave a
  // generation, a record, an attempt or an owner behind.
  EXPECT_EQ(state_->generation(), 0u);
  EXPECT_TRUE(records_.get().empty());
  EXPECT_EQ(engine_->attempts.load(), 0);
  EXPECT_FALSE(state_->session_owner);
}

TEST_F(Commands, AcceptedStartAnswersConnectingAndConnects) {
  // Holds the first start at "connecting" until the second one moves the generation on, which
  // gives the checks in between a steady state.
  engine_->script(AttemptScript::kBlockUntilCancelled);
  const auto reply = send(valid_start());
  ASSERT_TRUE(reply) << reply.code();
  EXPECT_EQ(reply->phase, "connecting");
  EXPECT_EQ(state_->generation(), 1u);
  EXPECT_EQ(state_->session_owner, (SessionOwner{kAlice.owner, kAlice.session}));
  EXPECT_EQ(reply->device_id, fixtures::valid_profile().device_id);
  const auto first = records_.get().at(0);
  EXPECT_EQ(first.event, connection::journal::ServiceEventKind::stateChanged);
  EXPECT_EQ(first.phase, "connecting");
  // The value is the generation, 1 for the first start.
  EXPECT_EQ(first.value, 1);
  ASSERT_TRUE(first.traceId);
  // Another user is kept out of every command, "status" included, while Alice owns it.
  EXPECT_EQ(send(pipe::Status{}, kBob).code(), "permissionDenied");
  EXPECT_EQ(send(valid_start(), kBob).code(), "permissionDenied");

  // A second start from the owner supersedes the first: the blocked attempts end "cancelled" and
  // that failure is written nowhere.
  ASSERT_TRUE(send(valid_start()));
  ASSERT_TRUE(phase_is("connected"));
  // The phase alone does not show that the connect task has let go of the engine-session lock,
  // hence the second wait.
  ASSERT_TRUE(settled());
  const auto now = status();
  EXPECT_TRUE(now.connected);
  EXPECT_FALSE(now.error);
  EXPECT_EQ(now.wireguard_backend, "wireguard-nt");
  EXPECT_EQ(now.active_transport, "wireguard");
  ASSERT_TRUE(now.policy);
  EXPECT_EQ(now.policy->sites, std::vector<std::string>{"example.com"});
  // Two starts but one "connected": the first task's generation 1 was stale once the second start
  // made it 2.
  EXPECT_EQ(phases(), (std::vector<std::string>{"connecting", "connecting", "connected"}));
  EXPECT_EQ(records_.get().back().value, 2);
  EXPECT_EQ(engine_->last_key(), fixtures::kPrivateKey);
  // The connect task runs with the trace of its "start" in scope.
  EXPECT_EQ(engine_->last_trace(), records_.get().at(1).traceId);
}

// A connection over VLESS shows its transport and no WireGuard back end; its journal record of
// the connect still names the back end.
TEST_F(Commands, AVlessConnectionShowsItsTransportAndNoWireGuardBackEnd) {
  // The first text is the back end the journal names, the second the transport the status shows.
  engine_->give_sessions("vless-reality", "vless");
  ASSERT_TRUE(send(valid_start()));
  ASSERT_TRUE(phase_is("connected"));
  ASSERT_TRUE(settled());
  const auto now = status();
  EXPECT_TRUE(now.connected);
  EXPECT_FALSE(now.wireguard_backend);
  EXPECT_EQ(now.active_transport, "vless");
  EXPECT_EQ(records_.get().back().phase, "connected");
  EXPECT_EQ(records_.get().back().backend, "vless-reality");
}

TEST_F(Commands, ConnectHandsTheEngineItsPathsAndAnInjectedDeadline) {
  engine_->script(AttemptScript::kWaitGivenUp);
  // Taken before the start; the service reads this manual clock, so the deadline can be compared
  // exactly, however long the test really takes.
  const auto started = clock_.now();
  ASSERT_TRUE(send(valid_start()));
  // The paths and the watch are known only once the engine has been called, so this waits for the
  // blocked attempt.
  ASSERT_TRUE(eventually([&] { return engine_->blocked.load() == 1; }));
  const auto paths = engine_->last_paths();
  EXPECT_EQ(paths.routing_folder, std::filesystem::path("/machine/ProgramData/OvrimVPN/routing"));
  EXPECT_EQ(paths.core_program, std::filesystem::path("/machine/Program Files/OvrimVPN") /
                                    std::string(kRoutingCoreProgramFile));
  const auto watch = engine_->last_watch();
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->deadline, started + std::chrono::seconds(240));
  // The generation is current and all 240 seconds remain, so the watch has no word yet.
  EXPECT_FALSE(watch->check());

  // The attempts give up only when the service's own clock reaches the deadline.
  clock_.advance(std::chrono::seconds(239));
  // The 200 milliseconds are real time, given to a timeout that would come too early; at 239 of
  // 240 seconds no error may appear.
  EXPECT_FALSE(
      eventually([&] { return status().error.has_value(); }, std::chrono::milliseconds(200)));
  // 239 + 1 reaches the deadline exactly, and reaching it already counts as timed out.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return status().error.has_value(); }));
  EXPECT_EQ(status().error, "connectionTimedOut");
  EXPECT_EQ(status().phase, "disconnected");
  EXPECT_EQ(records_.get().back().code, "connectionTimedOut");
}

// The start itself is accepted in both cases, because the folders are looked up by the connect
// task; the failure therefore arrives through the status, not in the reply.
TEST_F(Commands, ConnectFailsWhenAFolderCannotBeFound) {
  struct Case {
    const char* what;
    bool data_fails;
    const char* word;
  };
  const Case cases[] = {
      {"no service data folder", true, "storageUnavailable"},
      {"installation folder not valid", false, "invalidConfiguration"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(gate_mutex_);
      // Both folders are made good again before one is broken, so each case has a single cause.
      data_dir_ = std::filesystem::path("/machine/ProgramData/OvrimVPN");
      install_dir_ = std::filesystem::path("/machine/Program Files/OvrimVPN");
      (c.data_fails ? data_dir_ : install_dir_) = common::make_error(c.word);
    }
    // The attempt count runs on across the cases, so it is compared with its value before this
    // start; a missing folder must end the task before the engine is asked.
    const int before = engine_->attempts.load();
    ASSERT_TRUE(send(valid_start())) << c.what;
    // An accepted start clears the old error before it answers, so an error seen here belongs to
    // this case and not to the one before.
    ASSERT_TRUE(eventually([&] { return status().error.has_value(); })) << c.what;
    ASSERT_TRUE(settled());
    EXPECT_EQ(status().error, c.word) << c.what;
    EXPECT_EQ(engine_->attempts.load(), before) << c.what;
  }
}

TEST_F(Commands, StopDuringAttemptsEndsDisconnected) {
  engine_->script(AttemptScript::kBlockUntilCancelled);
  ASSERT_TRUE(send(valid_start()));
  // The stop is sent only when an attempt is known to hang, so it really interrupts one.
  ASSERT_TRUE(eventually([&] { return engine_->blocked.load() == 1; }));
  const auto reply = send(pipe::Stop{});
  ASSERT_TRUE(reply);
  // The disconnect task may already have finished by the time the reply is read.
  EXPECT_NE(reply->phase, "connecting");
  EXPECT_FALSE(reply->connected);
  ASSERT_TRUE(phase_is("disconnected"));
  ASSERT_TRUE(settled());
  // The interrupted attempts end with "cancelled", but their generation is stale by then, so no
  // error reaches the status.
  EXPECT_FALSE(status().error);
  // A completed stop gives up the ownership too, which lets another user start next.
  EXPECT_FALSE(state_->session_owner);
  EXPECT_EQ(phases(), (std::vector<std::string>{"connecting", "disconnecting", "disconnected"}));
}

// Covers the race in which an attempt still yields a session after the stop has moved the
// generation on. The slot must stay empty, the late session must be stopped exactly once, and no
// "connected" may appear among the phases.
TEST_F(Commands, SessionObtainedAfterAStopIsStoppedByTheConnectTask) {
  engine_->script(AttemptScript::kSucceedAfterChange);
  ASSERT_TRUE(send(valid_start()));
  ASSERT_TRUE(eventually([&] { return engine_->blocked.load() == 1; }));
  ASSERT_TRUE(send(pipe::Stop{}));
  ASSERT_TRUE(phase_is("disconnected"));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(state_->engine_session);
  EXPECT_EQ(engine_->sessions_stopped.load(), 1);
  EXPECT_EQ(phases(), (std::vector<std::string>{"connecting", "disconnecting", "disconnected"}));
}

TEST_F(Commands, FailureWordsAndCleanupFlag) {
  // A word outside the known set reaches the status unchanged, while the journal record carries
  // "unknown" in its place.
  engine_->script(AttemptScript::kFail, "notAWordWeKnow");
  ASSERT_TRUE(send(valid_start()));
  ASSERT_TRUE(eventually([&] { return status().error.has_value(); }));
  EXPECT_EQ(status().phase, "disconnected");
  EXPECT_EQ(status().error, "notAWordWeKnow");
  const auto last = records_.get().back();
  EXPECT_EQ(last.phase, "failed");
  EXPECT_EQ(last.code, "unknown");

  // A stale generation writes nothing, but a failed clean-up is always remembered.
  const auto before = records_.get().size();
  // The start above made generation 1, so 0 is stale: the status and the journal stay as they were
  // and only the clean-up flag is set.
  fail_connection(*state_, *context_, 0, "cleanupFailed");
  EXPECT_TRUE(state_->cleanup_failed.load());
  EXPECT_EQ(status().error, "notAWordWeKnow");
  EXPECT_EQ(records_.get().size(), before);
}

// A stop is not skipped when nothing runs: it takes a generation, calls the engine's stop once and
// writes both records. That call matters even without a session, since it also deals with what an
// earlier failed clean-up left.
TEST_F(Commands, StopWhileDisconnectedRunsTheWholeCycle) {
  ASSERT_TRUE(send(pipe::Stop{}));
  ASSERT_TRUE(phase_is("disconnected"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(state_->generation(), 1u);
  EXPECT_EQ(engine_->stops.load(), 1);
  EXPECT_EQ(phases(), (std::vector<std::string>{"disconnecting", "disconnected"}));
}

// The key and the VLESS profile are wiped however the connect task ends.
TEST_F(Commands, StartSecretsAreWipedOnEveryEnding) {
  const std::string long_key(64, 'k');  // long enough to live outside the object
  struct Ending {
    const char* what;
    AttemptScript script;
    bool stale;
  };
  // The two stale endings differ in when the generation moves: in "staleness" while the attempts
  // hang, in the last one before the task is even spawned.
  const Ending endings[] = {{"success", AttemptScript::kSucceed, false},
                            {"failure", AttemptScript::kFail, false},
                            {"staleness", AttemptScript::kBlockUntilCancelled, true},
                            {"stale before the lock", AttemptScript::kSucceed, true}};
  for (const auto& e : endings) {
    engine_->script(e.script, "routingFailed");
    auto start = std::make_shared<StartData>();
    start->private_key = common::SecretString(long_key);
    start->vless = fixtures::valid_vless();
    // Kept from before the run, so the loop further down can look at the old key bytes themselves;
    // a size of zero would not prove that they were overwritten.
    const char* key = start->private_key.data();
    std::uint64_t g = 0;
    {
      std::lock_guard lock(state_->state_lock);
      g = state_->advance_generation();
      // Leaves g one behind the current generation, so the task starts out stale.
      if (e.stale && e.script == AttemptScript::kSucceed) state_->advance_generation();
    }
    auto done = runtime_.spawn(connect_task(start, state_, context_, g));
    if (e.stale && e.script != AttemptScript::kSucceed) {
      ASSERT_TRUE(eventually([&] { return engine_->blocked.load() > 0; })) << e.what;
      std::lock_guard lock(state_->state_lock);
      state_->advance_generation();
    }
    done.get();
    // The test shares the start data with the task, so it sees the very object the task had to
    // wipe.
    EXPECT_EQ(start->private_key.size(), 0u) << e.what;
    EXPECT_FALSE(start->vless) << e.what;
    for (std::size_t i = 0; i < long_key.size(); ++i) ASSERT_EQ(key[i], 0) << e.what << i;
    // Lets the next ending count from zero, so a wait for a blocked attempt cannot be met by an
    // earlier one.
    engine_->blocked = 0;
  }
}

TEST(StartData, WipeReachesTheWholeCapacity) {
  std::string text(100, 's');
  // Shortening the text leaves most of the old bytes in the buffer: of the 100 letters, those from
  // index 11 on are still there beyond the new end. A wipe that went by size would miss them.
  text.resize(10);
  const char* buffer = text.data();
  const auto capacity = text.capacity();
  wipe_text(text);
  EXPECT_TRUE(text.empty());
  // Reads through the old pointer up to the capacity, so wipe_text has to clear the string in
  // place and keep its buffer.
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], 0) << i;

  pipe::VlessProfile vless = fixtures::valid_vless();
  wipe_vless_profile(vless);
  // Compares with a fresh profile, so a field the wipe forgets shows only if valid_vless gives it
  // something other than its default.
  EXPECT_EQ(vless, pipe::VlessProfile{});
}

}  // namespace
}  // namespace ovrim::service

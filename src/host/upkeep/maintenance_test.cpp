// The maintenance round: when it runs at all, where a host operation pre-empts it, the
// restore-internet request, the sign-in time-out, the traffic sample and the steps that run
// without a signed-in account.

#include "host/upkeep/maintenance.hpp"

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "host/upkeep/testing/upkeep_fixture.hpp"

namespace ovrim::host::testing {
namespace {

using common::json::Value;
using pipe::CommandVariant;

class MaintenanceTest : public UpkeepTest {};

// The first round stops at the in-flight count and the second at the lock. The third, with both
// free, shows that the empty lists before it were not due to an idle fixture.
TEST_F(MaintenanceTest, ARoundDoesNothingWhileAnOperationIsInFlightOrHoldsTheLock) {
  host_->in_flight.store(1);
  round();
  EXPECT_TRUE(service_->sent().empty());
  host_->in_flight.store(0);

  auto held = host_->operation_lock.try_lock();
  ASSERT_TRUE(held.has_value());
  round();
  EXPECT_TRUE(service_->sent().empty());
  held.reset();

  service_->answer(at_version(service_reply("disconnected")));
  round();
  EXPECT_EQ(service_->sent(), std::vector<CommandVariant>{CommandVariant::kStatus});
  EXPECT_EQ(update_checks_.load(), 1);
}

TEST_F(MaintenanceTest, AnOperationArrivingDuringTheStatusRequestEndsTheRoundThere) {
  // The count rises while the request is on its way, so the round passes its opening test and
  // stops at the checkpoint right behind the reply.
  service_->on_send = [this](const pipe::Command&) { host_->in_flight.fetch_add(1); };
  service_->answer(at_version(service_reply("connected")));
  round();
  service_->on_send = nullptr;
  // The reply was not taken over and nothing later ran.
  EXPECT_EQ(with_state([](HostState& s) { return s.service_connected; }), false);
  EXPECT_EQ(update_checks_.load(), 0);
  // Back to zero, or the next round would stop at its first line and prove nothing about the
  // generation.
  host_->in_flight.store(0);

  // A changed generation does the same.
  service_->on_send = [this](const pipe::Command&) { host_->generation.fetch_add(1); };
  service_->answer(at_version(service_reply("connected")));
  round();
  EXPECT_EQ(with_state([](HostState& s) { return s.service_connected; }), false);
  EXPECT_EQ(update_checks_.load(), 0);
}

TEST_F(MaintenanceTest, RestoreInternetTakesTheTunnelDownBeforeTheRequestIsRemoved) {
  // The blanks around the word check that the request is still read as true.
  write("restore-internet.json", " true ");
  with_state([](HostState& s) {
    // All three start out set, so the expectations below show that the round cleared them.
    s.desired_connected = true;
    s.preferences.desired_connected = true;
    s.preferences.resume_after_update = true;
    return 0;
  });
  bool file_there_at_stop = false;
  service_->on_send = [&](const pipe::Command& c) {
    // Looks at the file at the moment the stop is sent, which proves the order; checking after the
    // round would just show that it is gone.
    if (c.variant() == CommandVariant::kStop) file_there_at_stop = exists("restore-internet.json");
  };
  service_->answer(at_version(service_reply("connected")));     // the stop's status look
  service_->answer(at_version(service_reply("disconnected")));  // the stop
  service_->answer(at_version(service_reply("disconnected")));  // the round's status
  round();
  // The handler refers to a local variable of this test, so it is taken off before that variable
  // goes.
  service_->on_send = nullptr;
  EXPECT_TRUE(file_there_at_stop);
  EXPECT_FALSE(exists("restore-internet.json"));
  EXPECT_EQ(service_->sent(),
            (std::vector<CommandVariant>{CommandVariant::kStatus, CommandVariant::kStop,
                                         CommandVariant::kStatus}));
  with_state([](HostState& s) {
    EXPECT_FALSE(s.desired_connected);
    EXPECT_EQ(s.preferences.desired_connected, false);
    EXPECT_FALSE(s.preferences.resume_after_update);
    return 0;
  });
  // The wish must be gone from the saved file too, or a restart would bring it back.
  EXPECT_NE(read("preferences.json").find("\"desiredConnected\":false"), std::string::npos);
}

TEST_F(MaintenanceTest, ARestoreRequestThatCannotFinishStaysAndEndsTheRound) {
  write("restore-internet.json", "true");
  // This reply answers the stop with an error, so the tunnel does not count as down and the
  // request has to survive.
  auto refused = at_version(service_reply(""));
  refused.error = "cleanupFailed";
  service_->answer(at_version(service_reply("connected")));
  service_->answer(refused);
  round();
  EXPECT_TRUE(exists("restore-internet.json"));
  // A third entry would be the round's own status request: its absence shows that the round ended
  // inside the restore step.
  EXPECT_EQ(service_->sent(),
            (std::vector<CommandVariant>{CommandVariant::kStatus, CommandVariant::kStop}));
  EXPECT_EQ(update_checks_.load(), 0);

  // The next round acts on it again.
  service_->answer(at_version(service_reply("disconnected")));
  service_->answer(at_version(service_reply("disconnected")));
  service_->answer(at_version(service_reply("disconnected")));
  round();
  EXPECT_FALSE(exists("restore-internet.json"));
}

TEST_F(MaintenanceTest, ARestoreRequestHoldingFalseIsNeitherActedOnNorRemoved) {
  write("restore-internet.json", "false");
  with_state([](HostState& s) {
    s.desired_connected = true;
    return 0;
  });
  // One reply is enough here, because a request holding false causes no status look or stop of its
  // own.
  service_->answer(at_version(service_reply("disconnected")));
  round();
  EXPECT_TRUE(exists("restore-internet.json"));
  EXPECT_EQ(service_->sent(), std::vector<CommandVariant>{CommandVariant::kStatus});
  EXPECT_TRUE(with_state([](HostState& s) { return s.desired_connected; }));
}

TEST_F(MaintenanceTest, APendingSignInExpiresAtOneHundredEightySeconds) {
  with_state([this](HostState& s) {
    s.pending_sign_in = account::new_sign_in_attempt(false, clock_);
    s.phase = HostPhase::kSigningIn;
    set_state_null(s.object, "username");
    return 0;
  });
  // One millisecond short of 180 s the attempt still stands; the next step reaches 180,000 ms
  // exactly, so the limit itself counts as expired.
  clock_.advance(std::chrono::milliseconds(179'999));
  round();
  EXPECT_TRUE(with_state([](HostState& s) { return s.pending_sign_in.has_value(); }));
  EXPECT_EQ(with_state([](HostState& s) { return s.phase; }), HostPhase::kSigningIn);

  clock_.advance(std::chrono::milliseconds(1));
  // No reply is queued in either round, so both status requests fail. Two failures stay below
  // kStatusFailuresShown, which is why the time-out text is not replaced by the unavailable one.
  round();
  with_state([](HostState& s) {
    EXPECT_FALSE(s.pending_sign_in.has_value());
    EXPECT_EQ(s.phase, HostPhase::kSignedOut);
    EXPECT_EQ(state_text(s.object, "error"), "authenticationTimedOut");
    return 0;
  });
}

TEST_F(MaintenanceTest, ARestartingHostSkipsTheRestOfTheRound) {
  // Both phases make expire_sign_in return false, and that comes before the status request.
  for (HostPhase phase : {HostPhase::kRestarting, HostPhase::kUninstalled}) {
    with_state([phase](HostState& s) {
      s.phase = phase;
      return 0;
    });
    round();
  }
  EXPECT_TRUE(service_->sent().empty());
}

TEST(TrafficSample, WindowsOfAtLeastSixtySecondsCountTheBytesMoved) {
  MaintenanceState m;
  const std::uint64_t t0 = 1'800'000'000;
  // The first total has nothing to be compared with, so it sets the start and no window is valid
  // yet.
  update_traffic_sample(m, true, 1000, t0);
  EXPECT_EQ(m.traffic_sample_at, t0);
  EXPECT_FALSE(m.traffic_window_valid);
  // 75 s have passed and 401,000 - 1,000 = 400,000 bytes were moved.
  update_traffic_sample(m, true, 401'000, t0 + 75);
  EXPECT_TRUE(m.traffic_window_valid);
  EXPECT_EQ(m.traffic_window_bytes, 400'000u);
  // 59 s after the last sample is one too few: the old window stays, and so does its start,
  // whatever the new total says.
  update_traffic_sample(m, true, 9'999'999, t0 + 75 + 59);
  EXPECT_EQ(m.traffic_window_bytes, 400'000u);
  EXPECT_EQ(m.traffic_sample_at, t0 + 75);
  // Counters that went back (a new session) give an empty window, not a wrapped one.
  update_traffic_sample(m, true, 10, t0 + 75 + 60);
  EXPECT_EQ(m.traffic_window_bytes, 0u);
  EXPECT_TRUE(m.traffic_window_valid);
  // A lost connection clears the sample, so the next connected total starts afresh.
  update_traffic_sample(m, false, 10, t0 + 200);
  EXPECT_FALSE(m.traffic_window_valid);
  EXPECT_EQ(m.traffic_sample_at, 0u);
  EXPECT_EQ(m.traffic_window_bytes, 0u);
}

TEST_F(MaintenanceTest, RoundsKeepTheTrafficWindowFromTheServicesCounters) {
  auto connected = [](std::uint64_t received) {
    auto reply = at_version(service_reply("connected"));
    // The total is received plus sent: 1,000 in the first round and 401,000 in the second. The
    // unchanged sent count drops out, which leaves 400,000.
    reply.received_bytes = received;
    reply.sent_bytes = 1000;
    return reply;
  };
  service_->answer(connected(0));
  round();
  // Longer than the 60 s a window needs, so the second round completes one.
  clock_.advance(std::chrono::seconds(75));
  service_->answer(connected(400'000));
  round();
  with_state([](HostState& s) {
    EXPECT_TRUE(s.maintenance.traffic_window_valid);
    EXPECT_EQ(s.maintenance.traffic_window_bytes, 400'000u);
    return 0;
  });
}

// The counters run on through the three rounds, so a number that stays the same means the question
// was not asked again.
TEST_F(MaintenanceTest, TheServiceManagerIsAskedOnlyOnFailureAndTheProxyOnlyWhenConnected) {
  round();  // nothing queued: the request fails
  EXPECT_EQ(service_queries_.load(), 1);
  EXPECT_EQ(proxy_queries_.load(), 0);
  service_->answer(at_version(service_reply("disconnected")));
  round();
  EXPECT_EQ(service_queries_.load(), 1);
  EXPECT_EQ(proxy_queries_.load(), 0);
  service_->answer(at_version(service_reply("connected")));
  round();
  EXPECT_EQ(service_queries_.load(), 1);
  EXPECT_EQ(proxy_queries_.load(), 1);
}

TEST_F(MaintenanceTest, WithoutAnAccountTheFeedIsStillCheckedWhenDue) {
  // Three rounds whose status fails: the check runs whenever it is due, answered or not.
  with_state([this](HostState& s) {
    // Due in 10 s: the first round is too early, and the second comes at exactly that second,
    // which already counts as due.
    s.maintenance.next_update_check_at = now() + 10;
    return 0;
  });
  round();
  EXPECT_EQ(update_checks_.load(), 0);
  on_update_check_ = [this] {
    std::lock_guard lock(host_->state_mutex);
    // Moves the next check far ahead, so the third round, 10 s later, finds nothing due.
    host_->state.maintenance.next_update_check_at = now() + 21600;
  };
  clock_.advance(std::chrono::seconds(10));
  round();
  EXPECT_EQ(update_checks_.load(), 1);
  clock_.advance(std::chrono::seconds(10));
  round();
  EXPECT_EQ(update_checks_.load(), 1);
}

TEST_F(MaintenanceTest, AConnectionAfterAFailedCheckBringsTheNextCheckForward) {
  with_state([this](HostState& s) {
    // An hour ahead, so a check in this round can come only from the connection bringing it
    // forward.
    s.maintenance.next_update_check_at = now() + 3600;
    s.maintenance.update_check_failures = 2;
    // With a time of an earlier check on record, the failure count alone is what brings the next
    // one forward.
    set_state(s.object, "updateCheckedAt", Value::make_unsigned(now() - 100));
    return 0;
  });
  service_->answer(at_version(service_reply("connected")));
  round();
  EXPECT_EQ(update_checks_.load(), 1);
  // Already connected: the time stays.
  with_state([this](HostState& s) {
    // The phase is kConnected from the round before, so this reply is no new connection and the
    // hour stands.
    s.maintenance.next_update_check_at = now() + 3600;
    return 0;
  });
  service_->answer(at_version(service_reply("connected")));
  round();
  EXPECT_EQ(update_checks_.load(), 1);
}

TEST_F(MaintenanceTest, AnUpdateCheckOutrunByAnOperationIsAbandonedAndTheRoundEnds) {
  // An offer the automatic update would prepare at once, were the round to reach it.
  with_state([](HostState& s) {
    set_state(s.object, "availableUpdate", parse(R"({"version":"0.4.6"})"));
    s.maintenance.kept_offer = pipe::SignedUpdate{"cGF5bG9hZA==", "good"};
    return 0;
  });
  hooks_ = complete_upkeep_hooks(upkeep_hooks());
  hooks_.check_for_update = [this](Host&) -> asio::awaitable<void> {
    ++update_checks_;
    // Waits far longer than the test runs, so the round can get past this check only by abandoning
    // it.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
  };
  service_->answer(at_version(service_reply("disconnected")));
  // The lambda captures nothing and takes the host and hooks as parameters: a capture would be
  // lost with the lambda while the coroutine was still running. The hooks are a reference to the
  // fixture's member, which outlives the pass.
  auto done = [](std::shared_ptr<Host> host, const UpkeepHooks& hooks) -> asio::awaitable<bool> {
    co_await maintenance_round(std::move(host), hooks);
    co_return true;
  };
  auto pass = spawn(done(host_, hooks_));
  // The check must have begun before the generation changes, or the round could end at an earlier
  // checkpoint and the test would pass for the wrong reason.
  ASSERT_TRUE(run_until([this] { return update_checks_.load() == 1; }));
  // Changed before the wake-up, so whoever is woken finds the new generation.
  host_->generation.fetch_add(1);
  host_->notifier.notify_all();
  EXPECT_TRUE(finish(std::move(pass)));
  // Nothing after the status was sent, so the waiting offer was not prepared.
  EXPECT_EQ(service_->sent(), std::vector<CommandVariant>{CommandVariant::kStatus});

  // Undisturbed, the same round goes on to prepare the offer.
  hooks_.check_for_update = [](Host&) -> asio::awaitable<void> { co_return; };
  // Two replies, as this round sends another request after its status.
  service_->answer(at_version(service_reply("disconnected")));
  service_->answer(at_version(service_reply("disconnected")));
  run(maintenance_round(host_, hooks_));
  // Shows that the offer was ready all along and that the changed generation was what held it back
  // before.
  EXPECT_EQ(sent_count(CommandVariant::kPrepareUpdate), 1u);
}

}  // namespace
}  // namespace ovrim::host::testing

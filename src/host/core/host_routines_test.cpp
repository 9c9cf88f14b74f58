// The routines every host operation shares: bringing the tunnel down, recording an operation's
// error (and the local sign-out), and noticing cancellation without missing a wake-up.

#include <asio/steady_timer.hpp>

#include "host/core/testing/host_fixture.hpp"

namespace ovrim::host {
namespace {

using testing::HostTest;
using testing::service_reply;
using testing::Value;
using V = pipe::CommandVariant;

class Routines : public HostTest {
 protected:
  // Puts the host in the state of a running session. The 77 bytes and the "wireguard" text act as
  // markers: tests check whether they survive a failed stop or are reset by a successful one.
  void connected_state() {
    std::lock_guard lock(host_->state_mutex);
    host_->state.phase = HostPhase::kConnected;
    host_->state.service_connected = true;
    host_->state.service_session_active = true;
    set_state_text(host_->state.object, "activeTransport", "wireguard");
    set_state(host_->state.object, "receivedBytes", Value::make_unsigned(77));
  }
  // Returns a copy taken under the lock. A missing key gives a null value, so absent and null look
  // alike to the tests.
  Value object_value(std::string_view key) {
    std::lock_guard lock(host_->state_mutex);
    const auto it = host_->state.object.find(key);
    return it == host_->state.object.end() ? Value() : it->second;
  }
};

TEST_F(Routines, NothingToBringDownWhenTheServiceIsUnreachableAndNothingNeedsIt) {
  // No reply is queued, so the one status request fails. With no session recorded in the state,
  // that counts as already disconnected.
  const auto result = run(wait_disconnected(*host_));
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(service_->sent(), std::vector{V::kStatus});
  // With a session reported, the same failure is the result.
  connected_state();
  const auto failed = run(wait_disconnected(*host_));
  EXPECT_EQ(failed.code(), "serviceUnavailable");
  // The marker is still 77: a stop that fails must leave the connection fields alone.
  EXPECT_EQ(object_value("receivedBytes").as_unsigned(), 77u);
}

TEST_F(Routines, StopsWaitsAndResetsTheConnectionFields) {
  connected_state();
  auto status = service_reply("connected");
  // With this flag in the first status, the stop is expected to go out as kDisconnectProtected.
  status.supports_session_protection = true;
  service_->answer(status);
  service_->answer(service_reply("disconnecting"));
  service_->answer(service_reply("disconnecting"));
  service_->answer(service_reply("disconnected"));
  const auto before = clock_.monotonic_now();
  ASSERT_TRUE(run(wait_disconnected(*host_)).ok());
  EXPECT_EQ(service_->sent(),
            (std::vector{V::kStatus, V::kDisconnectProtected, V::kStatus, V::kStatus}));
  // The four replies answer the first status, the stop and two polls. Each poll comes after a 200
  // ms wait, so 2 x 200 = 400 ms pass on the test clock.
  EXPECT_EQ(clock_.monotonic_now() - before, std::chrono::milliseconds(400));
  std::lock_guard lock(host_->state_mutex);
  EXPECT_EQ(host_->state.phase, HostPhase::kDisconnected);
  EXPECT_FALSE(host_->state.service_connected || host_->state.service_session_active);
  // Each field has its own reset value: the counter becomes 0 rather than null, the transport null
  // and the protection flag false.
  EXPECT_EQ(reply_text(host_->state.object.at("receivedBytes")), "0");
  EXPECT_TRUE(host_->state.object.at("activeTransport").is_null());
  EXPECT_FALSE(host_->state.object.at("protectionActive").as_bool());
}

TEST_F(Routines, TheServiceStillDisconnectingAfterFifteenSecondsIsACleanupFailure) {
  connected_state();
  service_->answer(service_reply("connected"));
  // At one poll per 200 ms, 15 s leaves room for 75 polls. Queuing 80 replies makes sure the
  // deadline ends the wait and not a lack of answers.
  for (int i = 0; i < 80; ++i) service_->answer(service_reply("disconnecting"));
  const auto result = run(wait_disconnected(*host_));
  EXPECT_EQ(result.code(), "cleanupFailed");
  // The polls stop at the deadline: the stop, then one status per 200 ms for 15 s.
  EXPECT_EQ(service_->sent().size(), 2u + 75u);
  EXPECT_EQ(object_value("activeTransport").as_string(), "wireguard");
  set_phase(*host_, HostPhase::kConnected);
}

TEST_F(Routines, AReplyThatIsNotACleanStopIsReported) {
  struct Case {
    pipe::Reply reply;
    const char* word;
  };
  // The service's word "unauthorized" is expected back as the host's "signInRequired", whereas the
  // other two cases are cleanup failures.
  auto refused = service_reply("");
  refused.error = "unauthorized";
  const Case cases[] = {
      {service_reply("disconnected", true), "cleanupFailed"},  // protection still on
      {service_reply("connected"), "cleanupFailed"},
      {refused, "signInRequired"},
  };
  for (const auto& c : cases) {
    connected_state();
    // Each case uses two replies: a status that shows a session to stop, then the answer to the
    // stop itself.
    service_->answer(service_reply("connected"));
    service_->answer(c.reply);
    EXPECT_EQ(run(wait_disconnected(*host_)).code(), c.word);
    EXPECT_EQ(object_value("receivedBytes").as_unsigned(), 77u);
  }
}

TEST_F(Routines, AnAuthorisationFailureSignsOutLocally) {
  {
    std::lock_guard lock(host_->state_mutex);
    // The wish to be connected lives both in the running state and in the preferences. Both start
    // as true so that the test proves each one is cleared.
    host_->state.desired_connected = true;
    host_->state.preferences.desired_connected = true;
    host_->state.preferences.resume_after_update = true;
    set_state(host_->state.object, "devices", testing::parse(R"([{"id":"x"}])"));
  }
  run(apply_account_state(*host_, "unauthorized"));
  EXPECT_EQ(sink_->refreshed, 1);
  std::lock_guard lock(host_->state_mutex);
  const HostState& s = host_->state;
  EXPECT_EQ(s.phase, HostPhase::kSignedOut);
  EXPECT_EQ(reply_text(s.object.at("error")), R"("unauthorized")");
  EXPECT_TRUE(s.object.at("username").is_null());
  EXPECT_TRUE(s.object.at("access").is_null());
  EXPECT_EQ(reply_text(s.object.at("devices")), "[]");
  EXPECT_FALSE(s.desired_connected);
  // The preference must hold an explicit false; an empty optional would not pass.
  EXPECT_EQ(s.preferences.desired_connected, std::optional(false));
  // Reading the file shows that the cleared preferences were also written out, not just changed in
  // memory.
  EXPECT_NE(read(kPreferencesFile).find(R"("resumeAfterUpdate":false)"), std::string::npos);
}

TEST_F(Routines, OtherErrorsAreRecordedAndCancelledClearsTheError) {
  // derive_phase leaves kUninstalled alone, so recording an error must not move the host out of
  // it.
  set_phase(*host_, HostPhase::kUninstalled);
  run(apply_account_state(*host_, "signInRequired"));
  EXPECT_EQ(object_value("error").as_string(), "signInRequired");
  {
    std::lock_guard lock(host_->state_mutex);
    EXPECT_EQ(host_->state.phase, HostPhase::kUninstalled);
    // A sign-in attempt is planted here so the timeout below has something to drop.
    host_->state.pending_sign_in = account::SignInAttempt{};
  }
  run(apply_account_state(*host_, "authenticationTimedOut"));
  {
    std::lock_guard lock(host_->state_mutex);
    EXPECT_FALSE(host_->state.pending_sign_in);
  }
  run(apply_account_state(*host_, "cancelled"));
  EXPECT_TRUE(object_value("error").is_null());
}

TEST_F(Routines, ANotificationBetweenTheLookAndTheWaitIsNotMissed) {
  bool looked = false;
  // The change arrives while the waiter looks: it answers "not yet", then the signal comes.
  auto wait = [&]() -> asio::awaitable<bool> {
    // The first call signals in the middle of its own check and answers false; the second answers
    // true. A waiter that registered only after checking would lose that signal and never look
    // again.
    std::function<bool()> done = [&] {
      if (looked) return true;
      looked = true;
      host_->notifier.notify_all();
      return false;
    };
    co_await host_->notifier.wait_until(std::move(done));
    co_return true;
  };
  auto waiting = spawn(wait());
  EXPECT_TRUE(finish(std::move(waiting)));
  // A finished wait must also take itself off the notifier's list.
  EXPECT_EQ(host_->notifier.waiting(), 0u);
}

TEST_F(Routines, WorkIsCancelledOnlyByOperationsOtherThanTheCallersOwn) {
  // Called from inside a host operation, which holds one place itself.
  host_->in_flight = 1;
  const std::uint64_t generation = host_->generation.load();
  // The one place in flight is the caller's own, so kOperation discounts it and the work stays
  // current. With kNone the same place counts as somebody else's.
  EXPECT_TRUE(still_current(*host_, generation, OwnPlaces::kOperation));
  EXPECT_FALSE(still_current(*host_, generation, OwnPlaces::kNone));

  auto provisioning = [&]() -> asio::awaitable<common::Result<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    co_return 7;
  };
  // Alone, an automatic attempt inside its operation completes its provisioning.
  auto alone =
      run(provision_or_cancel<int>(*host_, generation, OwnPlaces::kOperation, provisioning()));
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(*alone, 7);

  // Another operation arriving cancels it at once.
  auto slow = [&]() -> asio::awaitable<common::Result<int>> {
    // An hour is far longer than the test runs, so this work can end only by being cancelled.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  auto cancelled =
      spawn(provision_or_cancel<int>(*host_, generation, OwnPlaces::kOperation, slow()));
  // The call must be waiting on the notifier before the count changes; otherwise the test would
  // not show that a wake-up cancels work already under way.
  ASSERT_TRUE(run_until([&] { return host_->notifier.waiting() == 1; }));
  // The count goes up before the signal because the woken waiter looks at the state again;
  // signalling first could let it see the old value.
  host_->in_flight = 2;
  host_->notifier.notify_all();
  EXPECT_EQ(finish(std::move(cancelled)).code(), "cancelled");

  // From the maintenance round (no place of its own), a new generation cancels it too.
  host_->in_flight = 0;
  // Nothing is in flight for this part, which leaves the changed generation as the only cause for
  // cancelling.
  auto maintenance = spawn(provision_or_cancel<int>(*host_, generation, OwnPlaces::kNone, slow()));
  ASSERT_TRUE(run_until([&] { return host_->notifier.waiting() == 1; }));
  host_->generation = generation + 1;
  host_->notifier.notify_all();
  EXPECT_EQ(finish(std::move(maintenance)).code(), "cancelled");
}

}  // namespace
}  // namespace ovrim::host

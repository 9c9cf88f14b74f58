// Session protection through the commands, against the filter store that stands in for the
// platform's filtering engine.

#include <gtest/gtest.h>

#include "connection/protection/protection.hpp"
#include "platform/linux/filter_store.hpp"
#include "platform/testing/temp_folder.hpp"
#include "service/command_fixture.hpp"
#include "service/manual_timers.hpp"

namespace ovrim::service {
namespace {

using platform::linux_impl::FilterStore;
using platform::linux_impl::Flow;
using testing::AttemptScript;
using testing::kAlice;
using testing::kBob;
using namespace std::chrono_literals;

// Sends the protection commands through the command table and compares what they leave in three
// places: the reply or status, the shared service state and the filter store. The fixture hands
// the handlers engine sessions on its own store, and a one-time flag can make the next opening
// fail. A probe flow asks the store whether traffic outside the tunnel would be blocked. Reopening
// the store's folder shows what a restarted service would find. Work may go on after a reply, so
// the tests wait for it to settle before they check the final state.
constexpr std::uint64_t kUplinkLuid = 0x0006000000000002;

// Protocol 6 is TCP, here to port 443 over the uplink interface and not marked as loopback: plain
// traffic that armed protection has to stop.
Flow outside_flow() {
  Flow flow;
  flow.protocol = 6;
  flow.local_port = 50000;
  flow.remote_port = 443;
  flow.remote_v4 = 0x08080808;
  flow.local_interface = kUplinkLuid;
  return flow;
}

class Protection : public testing::CommandFixture {
 protected:
  void customise(CommandContext& context) override {
    context.timers = &timers_;
    // Captures a shared pointer to the store and its flag, so a test that sets fail_next later
    // still reaches this function.
    context.open_filtering = [store = store_]() -> connection::OpenedEngine {
      // The exchange clears the flag as it reads it, so exactly one opening fails and the next
      // works again.
      if (store->fail_next.exchange(false)) return platform::Win32Failure{5};
      return store->store->open_session(platform::SessionKind::kPersistent);
    };
  }
  // Opens a second store on the same folder, so the answer rests on what was saved there and not
  // on the memory of the store in use.
  bool armed_on_disk() {
    auto restarted = FilterStore::create(root_.path() / "filters");
    auto engine = restarted->open_session(platform::SessionKind::kPersistent);
    return *connection::protection_filters_present(*engine);
  }
  struct Store {
    explicit Store(std::shared_ptr<FilterStore> s) : store(std::move(s)) {}
    std::shared_ptr<FilterStore> store;
    std::atomic<bool> fail_next{false};
  };

  // Sublayers count as well as filters, and a committed state that cannot be had counts as not
  // empty.
  bool store_empty() {
    const auto committed = store_->store->committed();
    return committed && committed->filters.empty() && committed->sublayers.empty();
  }

  ManualTimers timers_;
  // Must stay above store_, whose initializer uses this folder's path.
  platform::testing::TempFolder root_;
  std::shared_ptr<Store> store_ =
      std::make_shared<Store>(FilterStore::create(root_.path() / "filters"));
};

TEST_F(Protection, ArmTwiceBlocksFlowsOutsideTheTunnel) {
  // The baseline: the same flow passes before arming, so the later block is due to the armed
  // filters.
  EXPECT_FALSE(store_->store->would_block(outside_flow()));
  for (int i = 0; i < 2; ++i) {
    const auto reply = send(pipe::ArmProtection{});
    ASSERT_TRUE(reply) << reply.code();
    EXPECT_TRUE(reply->protection_active);
  }
  EXPECT_TRUE(store_->store->would_block(outside_flow()));
  EXPECT_EQ(store_->store->committed()->sublayers.size(), 1u);  // the second found it in place
  // Differs from the blocked flow in the loopback flag alone, which must be enough to let it
  // through.
  Flow loopback = outside_flow();
  loopback.loopback = true;
  EXPECT_FALSE(store_->store->would_block(loopback));
  EXPECT_EQ(state_->session_owner, (SessionOwner{kAlice.owner, kAlice.session}));
  // The armed owner keeps everyone else out.
  EXPECT_EQ(send(pipe::ArmProtection{}, kBob).code(), "permissionDenied");
}

TEST_F(Protection, RefusedArmChangesNothing) {
  inactive_session_ = kAlice.session;
  EXPECT_EQ(send(pipe::ArmProtection{}).code(), "permissionDenied");
  // Ends the inactive-session script, so the second attempt gets past the caller check and fails
  // at opening the engine instead.
  inactive_session_ = 0xFFFFFFFF;
  store_->fail_next = true;
  EXPECT_EQ(send(pipe::ArmProtection{}).code(), "protectionUnavailable");
  EXPECT_FALSE(state_->protection_armed.load());
  EXPECT_FALSE(state_->session_owner);
  EXPECT_FALSE(armed_on_disk());
}

TEST_F(Protection, StopKeepsItAndDisconnectProtectedLiftsIt) {
  ASSERT_TRUE(send(pipe::ArmProtection{}));
  ASSERT_TRUE(send(valid_start()));
  ASSERT_TRUE(phase_is("connected"));
  ASSERT_TRUE(send(pipe::Stop{}));
  ASSERT_TRUE(phase_is("disconnected"));
  ASSERT_TRUE(settled());
  // Stop ends the connection only. The armed flag, the owner and the filters stay, so traffic
  // outside the tunnel is still blocked while disconnected.
  EXPECT_TRUE(state_->protection_armed.load());
  EXPECT_TRUE(state_->session_owner);
  EXPECT_TRUE(store_->store->would_block(outside_flow()));

  // A service restart finds the stored filters and reports protection active.
  ServiceState restarted(armed_on_disk(), std::make_shared<UpdateState>());
  EXPECT_TRUE(handle_status(restarted).protection_active);

  ASSERT_TRUE(send(pipe::DisconnectProtected{}));
  ASSERT_TRUE(phase_is("disconnected"));
  // The phase was "disconnected" before this command too, so the wait for it can pass at once; the
  // removal is checked only after things have settled.
  ASSERT_TRUE(settled());
  EXPECT_FALSE(state_->protection_armed.load());
  EXPECT_FALSE(state_->session_owner);
  EXPECT_FALSE(store_->store->would_block(outside_flow()));
  EXPECT_FALSE(armed_on_disk());
}

TEST_F(Protection, FailedRemovalLeavesDisconnecting) {
  ASSERT_TRUE(send(pipe::ArmProtection{}));
  // Set after arming, so that the opening that fails is the one for the removal.
  store_->fail_next = true;
  // The command itself is answered with success; the failed removal shows up afterwards in the
  // status.
  ASSERT_TRUE(send(pipe::DisconnectProtected{}));
  ASSERT_TRUE(testing::eventually([&] { return status().error == "cleanupFailed"; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(status().phase, "disconnecting");
  // The filters are still in the store, so the state must go on saying that protection is armed.
  EXPECT_TRUE(state_->protection_armed.load());
  EXPECT_TRUE(armed_on_disk());
}

// Both ways of "disarmProtection" leave nothing of the armed set, its sublayer included; with
// nothing armed the removal finds nothing and succeeds.
TEST_F(Protection, DisarmLeavesNothingWithOrWithoutTheEngineLock) {
  struct Case {
    const char* what;
    bool armed;
    bool lock_held;
  };
  const Case cases[] = {{"nothing armed", false, false},
                        {"armed, the lock free", true, false},
                        {"armed, the lock held past the wait", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.armed) {
      ASSERT_TRUE(send(pipe::ArmProtection{}));
    }
    auto held = c.lock_held ? state_->engine_lock.try_lock() : std::nullopt;
    // Only a starting value; both branches below replace it.
    DispatchResult reply = common::make_error("none");
    if (c.lock_held) {
      // Spawned and not sent, because the handler waits on the manual timers for the lock and this
      // thread has to move them on.
      auto later = runtime_.spawn(testing::as_optional(
          table_.dispatch(pipe::Command{pipe::DisarmProtection{}}, kAlice, state_)));
      // The time may be moved only once the handler's 500 ms wait is set; moved earlier, the wait
      // would start from the later time and not run out.
      ASSERT_TRUE(
          testing::eventually([&] { return timers_.has_timer_due(timers_.now() + 500ms); }));
      timers_.advance(500ms);
      reply = *later.get();
    } else {
      reply = send(pipe::DisarmProtection{});
    }
    ASSERT_TRUE(reply) << reply.code();
    EXPECT_FALSE(reply->protection_active);
    EXPECT_TRUE(store_empty());
    EXPECT_FALSE(store_->store->would_block(outside_flow()));
    // Lets go of the lock so that work held up by it can run, after which the store must still be
    // empty. The next case starts from the same store.
    held.reset();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(store_empty());
    EXPECT_FALSE(armed_on_disk());
  }
}

}  // namespace
}  // namespace ovrim::service

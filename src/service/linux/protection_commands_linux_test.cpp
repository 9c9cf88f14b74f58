// Session protection through the commands, against the filter store that stands in for the
// platform's filtering engine.

#include <gtest/gtest.h>

#include "connection/protection/protection.hpp"
#include "platform/linux/filter_store.hpp"
#include "platform/testing/temp_folder.hpp"
#include "service/command_fixture.hpp"

namespace ovrim::service {
namespace {

using platform::linux_impl::FilterStore;
using platform::linux_impl::Flow;
using testing::AttemptScript;
using testing::kAlice;
using testing::kBob;

constexpr std::uint64_t kUplinkLuid = 0x0006000000000002;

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
    context.open_filtering = [store = store_]() -> connection::OpenedEngine {
      if (store->fail_next.exchange(false)) return platform::Win32Failure{5};
      return store->store->open_session(platform::SessionKind::kPersistent);
    };
  }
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

  platform::testing::TempFolder root_;
  std::shared_ptr<Store> store_ =
      std::make_shared<Store>(FilterStore::create(root_.path() / "filters"));
};

TEST_F(Protection, ArmTwiceBlocksFlowsOutsideTheTunnel) {
  EXPECT_FALSE(store_->store->would_block(outside_flow()));
  for (int i = 0; i < 2; ++i) {
    const auto reply = send(pipe::ArmProtection{});
    ASSERT_TRUE(reply) << reply.code();
    EXPECT_TRUE(reply->protection_active);
  }
  EXPECT_TRUE(store_->store->would_block(outside_flow()));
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
  EXPECT_TRUE(state_->protection_armed.load());
  EXPECT_TRUE(state_->session_owner);
  EXPECT_TRUE(store_->store->would_block(outside_flow()));

  // A service restart finds the stored filters and reports protection active.
  ServiceState restarted(armed_on_disk(), std::make_shared<UpdateState>());
  EXPECT_TRUE(handle_status(restarted).protection_active);

  ASSERT_TRUE(send(pipe::DisconnectProtected{}));
  ASSERT_TRUE(phase_is("disconnected"));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(state_->protection_armed.load());
  EXPECT_FALSE(state_->session_owner);
  EXPECT_FALSE(store_->store->would_block(outside_flow()));
  EXPECT_FALSE(armed_on_disk());
}

TEST_F(Protection, FailedRemovalLeavesDisconnecting) {
  ASSERT_TRUE(send(pipe::ArmProtection{}));
  store_->fail_next = true;
  ASSERT_TRUE(send(pipe::DisconnectProtected{}));
  ASSERT_TRUE(testing::eventually([&] { return status().error == "cleanupFailed"; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(status().phase, "disconnecting");
  EXPECT_TRUE(state_->protection_armed.load());
  EXPECT_TRUE(armed_on_disk());
}

}  // namespace
}  // namespace ovrim::service

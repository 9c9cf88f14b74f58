// Arming and disarming against the stand-in engine, and what the armed filters let through.

#include <gtest/gtest.h>
#include <cstdlib>

#include "connection/protection/protection.hpp"
#include "connection/protection/protection_filters.hpp"
#include "platform/linux/filter_store.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::connection {
namespace {

using platform::FilteringEngine;
using platform::SessionKind;
using platform::linux_impl::FilterStore;
using platform::linux_impl::Flow;
namespace wfp = platform::wfp;

// Two different interface identifiers: tunnel permits are built for the first, and flows carry the
// second unless a test switches them, so an ordinary flow does not match a tunnel permit by
// accident.
constexpr std::uint64_t kTunnelLuid = 0x0083000000000011;
constexpr std::uint64_t kUplinkLuid = 0x0006000000000002;

// Passes every call through, but the add_filter call number `fail_at` (from 1) fails.
class FailingEngine final : public FilteringEngine {
 public:
  FailingEngine(std::unique_ptr<FilteringEngine> inner, int fail_at)
      : inner_(std::move(inner)), fail_at_(fail_at) {}
  platform::Win32Error begin_transaction() override { return inner_->begin_transaction(); }
  platform::Win32Error commit_transaction() override { return inner_->commit_transaction(); }
  platform::Win32Error abort_transaction() override { return inner_->abort_transaction(); }
  platform::Win32Error add_sublayer(const platform::SublayerDescription& s) override {
    return inner_->add_sublayer(s);
  }
  platform::Win32Error delete_sublayer(const common::Uuid& key) override {
    return inner_->delete_sublayer(key);
  }
  platform::SysResult<std::uint64_t> add_filter(const platform::FilterDescription& f) override {
    // The counter goes up before the comparison, so `fail_at` 1 fails the first call. It is not
    // reset by a transaction, so one instance fails once at most, and the failing call does not
    // reach the inner engine.
    if (++adds_ == fail_at_) return platform::Win32Failure{platform::kErrorNotEnoughMemory};
    return inner_->add_filter(f);
  }
  platform::Win32Error delete_filter(const common::Uuid& key) override {
    return inner_->delete_filter(key);
  }
  platform::Win32Error delete_filter_by_id(std::uint64_t id) override {
    return inner_->delete_filter_by_id(id);
  }
  platform::SysResult<bool> has_filter(const common::Uuid& key) override {
    return inner_->has_filter(key);
  }

 private:
  std::unique_ptr<FilteringEngine> inner_;
  int fail_at_;
  int adds_ = 0;
};

class ProtectionStore : public ::testing::Test {
 protected:
  OpenedEngine session() { return store_->open_session(SessionKind::kPersistent); }
  // Returns a copy, so a state read earlier does not change when a later call commits.
  platform::linux_impl::FilterState committed() { return *store_->committed(); }

  // Stays above `store_`, whose initialiser uses its path; members are destroyed in reverse order,
  // so the store is released before its folder.
  platform::testing::TempFolder root_;
  std::shared_ptr<FilterStore> store_ = FilterStore::create(root_.path() / "filters");
};

// Addresses have the first octet in the top byte: 0xC0A80101 is 192.168.1.1. The direction keeps
// the default of `Flow`, and inbound cases change it afterwards.
Flow outbound_v4(std::uint32_t remote, std::uint8_t protocol, std::uint16_t local_port,
                 std::uint16_t remote_port) {
  Flow f;
  f.remote_v4 = remote;
  f.protocol = protocol;
  f.local_port = local_port;
  f.remote_port = remote_port;
  f.local_interface = kUplinkLuid;
  return f;
}

// Protocol 6 is TCP, 17 is UDP and 58 is ICMPv6. For ICMPv6 the local port holds the message type
// and the remote port the code, so (58, 135, 0) is a neighbour solicitation.
Flow v6(bool outbound, std::array<std::uint8_t, 16> remote, std::uint8_t protocol,
        std::uint16_t local_port, std::uint16_t remote_port) {
  Flow f = outbound_v4(0, protocol, local_port, remote_port);
  f.outbound = outbound;
  f.ipv6 = true;
  f.remote_v6 = remote;
  return f;
}

TEST_F(ProtectionStore, ArmInstallsTheWholeSetOnceEvenWhenRepeated) {
  ASSERT_EQ(arm_protection_filters(session()), 0u);
  ASSERT_EQ(arm_protection_filters(session()), 0u);
  auto state = committed();
  ASSERT_EQ(state.sublayers.size(), 1u);
  EXPECT_EQ(state.sublayers[0].description, protection_sublayer());
  // The vectors are compared in order, block filters first and local permits after them, so a
  // duplicate left by the second arming or a changed order fails the test.
  std::vector<platform::FilterDescription> want(protection_block_filters().begin(),
                                                protection_block_filters().end());
  want.insert(want.end(), local_permit_filters().begin(), local_permit_filters().end());
  std::vector<platform::FilterDescription> got;
  for (const auto& f : state.filters) got.push_back(f.description);
  EXPECT_EQ(got, want);
  auto engine = session();
  EXPECT_TRUE(*protection_filters_present(**engine));
}

TEST_F(ProtectionStore, FailedArmLeavesNothingAndKeepsAnEarlierSet) {
  // The 3rd addition is a block filter, the 10th a local permit.
  for (int fail_at : {1, 3, 10, 30}) {
    SCOPED_TRACE(fail_at);
    // Every round wraps a new session in a new counter, and the wrapper is moved into the arming
    // call, which owns it from then on.
    OpenedEngine failing(std::unique_ptr<FilteringEngine>(
        std::make_unique<FailingEngine>(session().value(), fail_at)));
    EXPECT_EQ(arm_protection_filters(std::move(failing)), platform::kErrorNotEnoughMemory);
    // With `fail_at` 3 two filters had already been accepted, so an empty store shows that they
    // were rolled back.
    EXPECT_TRUE(committed().filters.empty());
    EXPECT_TRUE(committed().sublayers.empty());
  }
  ASSERT_EQ(arm_protection_filters(session()), 0u);
  auto before = committed().filters.size();
  OpenedEngine failing(
      std::unique_ptr<FilteringEngine>(std::make_unique<FailingEngine>(session().value(), 5)));
  // Arming must add its filters again even when the set is present, or the fifth addition would
  // not happen and nothing would fail. The unchanged count then shows that the earlier set came
  // back whole.
  EXPECT_NE(arm_protection_filters(std::move(failing)), 0u);
  EXPECT_EQ(committed().filters.size(), before);
}

TEST_F(ProtectionStore, AFailedOpenIsReturnedAsItsNumber) {
  // The failure takes the place of an engine, so its number must come back unchanged from both
  // calls.
  EXPECT_EQ(arm_protection_filters(platform::Win32Failure{1764}), 1764u);
  EXPECT_EQ(disarm_protection_filters(platform::Win32Failure{1764}), 1764u);
}

TEST_F(ProtectionStore, ArmedSetSurvivesARestartOfTheService) {
  ASSERT_EQ(arm_protection_filters(session()), 0u);
  // The fixture's store is released before the same folder is opened again, so the set seen below
  // has to come from the folder.
  store_.reset();
  auto restarted = FilterStore::create(root_.path() / "filters");
  auto engine = restarted->open_session(SessionKind::kPersistent);
  EXPECT_TRUE(*protection_filters_present(*engine));
  EXPECT_TRUE(restarted->would_block(outbound_v4(0x08080808, 6, 50000, 443)));
}

TEST_F(ProtectionStore, ArmedSetBlocksEverythingButLoopbackAndLocalAddressing) {
  Flow web = outbound_v4(0x08080808, 6, 50000, 443);
  // The baseline: the flow passes before arming, so the block expected below is due to the armed
  // set.
  EXPECT_FALSE(store_->would_block(web));
  ASSERT_EQ(arm_protection_filters(session()), 0u);

  Flow inbound_web = web;
  inbound_web.outbound = false;
  Flow loopback = outbound_v4(0x7F000001, 6, 50000, 9090);
  loopback.loopback = true;
  Flow loopback6 = v6(false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 6, 1, 2);
  loopback6.loopback = true;
  const std::array<std::uint8_t, 16> public6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                0,    0,    0,    0,    0, 0, 0, 1};
  const std::array<std::uint8_t, 16> link_local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                   0,    0,    0, 0, 0, 0, 0, 9};
  const std::array<std::uint8_t, 16> all_dhcp = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                                 0,    0,    0, 0, 0, 1, 0, 2};
  const struct {
    const char* what;
    Flow flow;
    bool blocked;
  } cases[] = {
      {"web out", web, true},
      {"web in", inbound_web, true},
      {"web v6", v6(true, public6, 6, 50000, 443), true},
      {"loopback v4", loopback, false},
      {"loopback v6 in", loopback6, false},
      {"dhcp broadcast", outbound_v4(0xFFFFFFFF, 17, 68, 67), false},
      {"dhcp private server", outbound_v4(0xC0A80101, 17, 68, 67), false},
      {"dhcp cgnat edge", outbound_v4(0x647FFFFF, 17, 68, 67), false},
      {"dhcp to public", outbound_v4(0x08080808, 17, 68, 67), true},
      {"dns to private", outbound_v4(0xC0A80101, 17, 5353, 53), true},
      {"dhcpv6 link local", v6(true, link_local, 17, 546, 547), false},
      {"dhcpv6 all servers in", v6(false, all_dhcp, 17, 546, 547), false},
      {"dhcpv6 public", v6(true, public6, 17, 546, 547), true},
      {"neighbour solicitation", v6(true, link_local, 58, 135, 0), false},
      {"router advert in", v6(false, link_local, 58, 134, 0), false},
      {"echo request", v6(true, link_local, 58, 128, 0), true},
      {"router advert code 1", v6(true, link_local, 58, 134, 1), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_->would_block(c.flow), c.blocked) << c.what;
  }
}

TEST_F(ProtectionStore, TunnelPermitsPassTunnelTrafficWhileTheirSessionLasts) {
  ASSERT_EQ(arm_protection_filters(session()), 0u);
  Flow through_tunnel = outbound_v4(0x08080808, 6, 50000, 443);
  through_tunnel.local_interface = kTunnelLuid;
  Flow tunnel_in6 = v6(false, {0x20, 0x01}, 17, 4000, 53);
  tunnel_in6.local_interface = kTunnelLuid;
  Flow outside = outbound_v4(0x08080808, 6, 50000, 443);
  {
    // Filters of a dynamic session vanish when it closes, so the inner block sets how long the
    // permits last.
    auto start = store_->open_session(SessionKind::kDynamic);
    // One transaction makes the permits take effect together.
    ASSERT_EQ(start->begin_transaction(), 0u);
    for (const auto& permit : tunnel_permit_filters(kTunnelLuid)) {
      ASSERT_TRUE(start->add_filter(permit).ok());
    }
    ASSERT_EQ(start->commit_transaction(), 0u);
    EXPECT_FALSE(store_->would_block(through_tunnel));
    EXPECT_FALSE(store_->would_block(tunnel_in6));
    // Same address, protocol and ports as `through_tunnel`; the interface alone decides.
    EXPECT_TRUE(store_->would_block(outside));
  }
  // The session has closed and taken its permits along, while the armed set, added by a persistent
  // session, still blocks.
  EXPECT_TRUE(store_->would_block(through_tunnel));
  EXPECT_TRUE(store_->would_block(tunnel_in6));
}

TEST_F(ProtectionStore, DisarmRemovesEverythingAndFindsNothingTheSecondTime) {
  ASSERT_EQ(arm_protection_filters(session()), 0u);
  ASSERT_EQ(disarm_protection_filters(session()), 0u);
  EXPECT_TRUE(committed().filters.empty());
  EXPECT_TRUE(committed().sublayers.empty());
  EXPECT_FALSE(store_->would_block(outbound_v4(0x08080808, 6, 50000, 443)));
  // Disarming an empty store is a success, so callers may repeat it.
  EXPECT_EQ(disarm_protection_filters(session()), 0u);
  auto engine = session();
  EXPECT_FALSE(*protection_filters_present(**engine));
}

TEST_F(ProtectionStore, DisarmKeepsTheSublayerWhileAnotherFilterStillUsesIt) {
  ASSERT_EQ(arm_protection_filters(session()), 0u);
  auto start = store_->open_session(SessionKind::kDynamic);
  // This filter is added outside a transaction and refers to the protection sublayer, which keeps
  // that sublayer in use while `start` is open.
  ASSERT_TRUE(start->add_filter(tunnel_permit_filters(kTunnelLuid)[0]).ok());
  // The engine refuses to delete a sublayer in use; the whole disarm is rolled back.
  EXPECT_EQ(disarm_protection_filters(session()), wfp::kErrorInUse);
  auto engine = session();
  EXPECT_TRUE(*protection_filters_present(**engine));
  // Closing the session removes its filter and with it the last use of the sublayer, so the same
  // disarm now succeeds.
  start.reset();
  EXPECT_EQ(disarm_protection_filters(session()), 0u);
}

TEST(ProtectionEngine, TheServiceSessionLivesUnderTheMachineRoot) {
  platform::testing::TempFolder root;
  const char* old = getenv("OVRIM_ROOT");
  // Copied at once, because the `setenv` below may invalidate the pointer that `getenv` returned.
  std::string saved = old != nullptr ? old : "";
  setenv("OVRIM_ROOT", root.path().c_str(), 1);
  EXPECT_EQ(arm_protection_filters(open_wfp_engine()), 0u);
  // Opens the folder that the service session is expected to use below the root, so a different
  // location would show up as a flow that is not blocked.
  auto restarted = FilterStore::create(root.path() / "filtering" / "filters");
  EXPECT_TRUE(restarted->would_block(outbound_v4(0x01010101, 17, 40000, 53)));
  EXPECT_EQ(disarm_protection_filters(open_wfp_engine()), 0u);
  // The store was opened before the disarm and still sees its effect, so it does not answer from a
  // copy taken at opening.
  EXPECT_FALSE(restarted->would_block(outbound_v4(0x01010101, 17, 40000, 53)));
  unsetenv("OVRIM_ROOT");
  // Must run while the variable is unset: without a machine root the open fails instead of falling
  // back to another place.
  EXPECT_EQ(open_wfp_engine().error(), platform::kErrorPathNotFound);
  if (old != nullptr) setenv("OVRIM_ROOT", saved.c_str(), 1);
}

}  // namespace
}  // namespace ovrim::connection

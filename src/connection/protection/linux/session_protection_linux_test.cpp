// The per-start endpoint filters and tunnel permits in the Linux filter store.

#include "connection/protection/session_protection.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connection/protection/protection.hpp"
#include "connection/protection/protection_filters.hpp"
#include "platform/linux/filter_store.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::connection {
namespace {

using platform::linux_impl::FilterStore;
using platform::linux_impl::Flow;
namespace wfp = platform::wfp;

constexpr std::uint64_t kUplink = 0x0006000000000003;
constexpr std::uint32_t kServer = 0x5DB8D822;  // only a number in filters

class SessionProtection : public ::testing::Test {
 protected:
  // The core file has to exist before a start, which derives an application identity from it. The
  // count is taken after arming, so it covers the four blocks and the 26 local permits.
  void SetUp() override {
    std::ofstream(core_) << "core";
    ASSERT_EQ(arm_protection_filters(store_->open_session(platform::SessionKind::kPersistent)), 0u);
    armed_ = store_->committed()->filters.size();
  }
  // The callback holds its own shared pointer to the store, and each call opens a new dynamic
  // session, as a start needs two of them.
  OpenDynamicSession opener() {
    return [store = store_]() -> platform::SysResult<std::unique_ptr<platform::FilteringEngine>> {
      return store->open_session(platform::SessionKind::kDynamic);
    };
  }
  // This relies on the store listing filters in the order they were added, with the armed ones
  // first. It gives an empty list when no session has added more.
  std::vector<platform::FilterDescription> per_start() {
    std::vector<platform::FilterDescription> out;
    auto all = store_->committed()->filters;
    for (std::size_t i = armed_; i < all.size(); ++i) out.push_back(all[i].description);
    return out;
  }
  // The core's datagram to the server over the uplink, as SYSTEM.
  Flow core_flow() {
    // Protocol 17 is UDP and S-1-5-18 is the SID of the local system account. Ports, address and
    // interface equal those of the WireGuard scope, so a test changes a single field to see which
    // condition decides.
    Flow f;
    f.protocol = 17;
    f.local_port = 51000;
    f.remote_port = 51820;
    f.remote_v4 = kServer;
    f.local_interface = kUplink;
    f.app_id = platform::application_id_from_file(core_)->bytes;
    f.user_sid = "S-1-5-18";
    return f;
  }

  // Declared before core_ and store_ because both are initialised from its path; members are
  // initialised in declaration order.
  platform::testing::TempFolder root_;
  std::filesystem::path core_ = root_.path() / "velmora";
  std::shared_ptr<FilterStore> store_ = FilterStore::create(root_.path() / "filters");
  std::size_t armed_ = 0;
};

TEST_F(SessionProtection, WireGuardStartLetsOnlyTheCoreReachItsServer) {
  EndpointScope scope{common::IpAddress::v4({93, 184, 216, 34}), 17, 51820, 51000, kUplink};
  // With only the armed set in place the flow is no DHCP or neighbour discovery traffic, so just
  // the blocks match it.
  EXPECT_TRUE(store_->would_block(core_flow()));
  auto sessions = arm_session_protection(core_, scope, opener());
  ASSERT_TRUE(sessions.ok());
  auto filters = per_start();
  ASSERT_EQ(filters.size(), 4u);
  const common::Uuid layers[] = {wfp::kLayerAleAuthConnectV4, wfp::kLayerAleAuthConnectV4,
                                 wfp::kLayerOutboundTransportV4, wfp::kLayerInboundTransportV4};
  // The connect block has address, protocol and remote port. The core permit adds application and
  // user, and the two transport permits add uplink and local port, which makes five for each.
  const std::size_t counts[] = {3, 5, 5, 5};
  const std::uint8_t weights[] = {1, 10, 10, 10};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(filters[i].layer, layers[i]) << i;
    EXPECT_EQ(filters[i].conditions.size(), counts[i]) << i;
    EXPECT_EQ(filters[i].weight, weights[i]) << i;
    EXPECT_EQ(filters[i].conditions[0].value, platform::ConditionValue(kServer)) << i;
  }
  // The user condition is the last one pushed onto the core permit. Here the descriptor holds the
  // characters of the SDDL text itself.
  EXPECT_EQ(filters[1].conditions[4].value,
            platform::ConditionValue(platform::SecurityDescriptor{
                {'D', ':', '(', 'A', ';', ';', 'C', 'C', ';', ';', ';', 'S', 'Y', ')'}}));

  Flow core = core_flow();
  EXPECT_FALSE(store_->would_block(core));
  // The inbound permit names the same local and remote ends as the outbound one, so reversing the
  // direction is enough to model a reply.
  Flow answer = core;
  answer.outbound = false;
  EXPECT_FALSE(store_->would_block(answer));
  // The transport permits still match this flow, as they name no application. It is the block at
  // the connect layer that stops it, because the heavier permit there asks for the core's
  // identity.
  Flow other = core;
  other.app_id = {'/', 'x'};
  EXPECT_TRUE(store_->would_block(other));
  Flow as_user = core;
  as_user.user_sid = "S-1-5-21-0-0-0-1000";
  EXPECT_TRUE(store_->would_block(as_user));

  // Closing the endpoint session removes its four filters, while the armed set came from a
  // persistent session and stays.
  sessions->endpoint.reset();
  EXPECT_EQ(store_->committed()->filters.size(), armed_);
}

TEST_F(SessionProtection, IpV6VlessStartUsesTheV6LayersAndNoLocalPort) {
  auto server = common::IpAddress::v6(
      {0x26, 0x06, 0x28, 0, 0x02, 0x20, 0, 1, 0x2, 0x48, 0x18, 0x93, 0x25, 0xc8, 0x19, 0x46});
  // Protocol 6 is TCP. No local port is given, so the transport permits must leave that condition
  // out.
  EndpointScope scope{server, 6, 443, std::nullopt, kUplink};
  auto sessions = arm_session_protection(core_, scope, opener());
  ASSERT_TRUE(sessions.ok());
  auto filters = per_start();
  ASSERT_EQ(filters.size(), 4u);
  EXPECT_EQ(filters[0].layer, wfp::kLayerAleAuthConnectV6);
  EXPECT_EQ(filters[2].layer, wfp::kLayerOutboundTransportV6);
  EXPECT_EQ(filters[3].layer, wfp::kLayerInboundTransportV6);
  // Address, protocol, remote port and uplink make four; the WireGuard start has a fifth for its
  // local port.
  EXPECT_EQ(filters[2].conditions.size(), 4u);
  platform::V6Address bytes;
  std::copy(server.bytes.begin(), server.bytes.end(), bytes.begin());
  EXPECT_EQ(filters[0].conditions[0].value, platform::ConditionValue(bytes));
}

TEST_F(SessionProtection, AFailedArmLeavesNothingAndTunnelPermitsNeedTheSession) {
  EndpointScope scope{common::IpAddress::v4({93, 184, 216, 34}), 17, 51820, 51000, kUplink};
  // The endpoint session is already open when the missing file is noticed, so the unchanged filter
  // count shows that the early return leaves nothing behind.
  auto missing = arm_session_protection(root_.path() / "absent", scope, opener());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), "protectionUnavailable");
  EXPECT_EQ(store_->committed()->filters.size(), armed_);

  auto refused = permit_tunnel_luid(nullptr, 0x0006000000000009);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "protectionUnavailable");

  auto sessions = arm_session_protection(core_, scope, opener());
  ASSERT_TRUE(sessions.ok());
  ASSERT_TRUE(permit_tunnel_luid(sessions->endpoint.get(), 0x0006000000000009).ok());
  // Four endpoint filters and four tunnel permits share the one session.
  EXPECT_EQ(per_start().size(), 8u);
  Flow tunnel;
  // Only the interface and the address family are set, since the tunnel permits test nothing but
  // the interface. Their weight of 10 beats the armed block's 0.
  tunnel.ipv6 = true;
  tunnel.local_interface = 0x0006000000000009;
  EXPECT_FALSE(store_->would_block(tunnel));
}

}  // namespace
}  // namespace ovrim::connection

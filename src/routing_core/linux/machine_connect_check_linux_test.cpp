// The routing core's direct connects against the machine's filters on Linux: with session
// protection armed, a socket reaches a public peer only while the service's split guard has
// granted it, and nothing is let through once the grant's lease ends.

#include <gtest/gtest.h>
#include <net/if.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include <cerrno>

#include "connection/split_guard/linux/guard_fixture.hpp"
#include "engine/core/runtime.hpp"
#include "platform/net/linux/rtnl_rows.hpp"
#include "routing_core/linux/store_connect_check.hpp"
#include "routing_core/split_guard/linux/real_guard_client.hpp"
#include "tests/support/netns.hpp"

namespace ovrim::routing_core {
namespace {

using connection::testing::kPeer;
using connection::testing::kSource;
using test::v4;

class MachineConnectCheck : public connection::testing::GuardFixture {
 protected:
  void SetUp() override {
    GuardFixture::SetUp();
    engine::set_machine_connect_check(
        [file = store_->file()](const engine::SocketInfo& s, const engine::SocketAddress& peer) {
          return check_connect_against_store(file, s, peer);
        });
  }
  void TearDown() override {
    engine::set_machine_connect_check(nullptr);
    GuardFixture::TearDown();
  }
  void arm() {
    auto session = store_->open_session(platform::SessionKind::kPersistent);
    for (const auto& f : connection::protection_block_filters()) {
      ASSERT_TRUE(session->add_filter(f));
    }
  }
  std::shared_ptr<SplitGuardClient> client(engine::Runtime& runtime) {
    SplitGuardSettings s;
    s.port = guard_->port;
    s.source = v4(kSource);
    std::copy(guard_->key.begin(), guard_->key.end(), s.key.begin());
    return std::make_shared<SplitGuardClient>(runtime.io(), s, timers);
  }
  // A round trip over a dialled connection and the peer's side of it.
  static void ping(engine::Runtime& runtime, engine::ConnectionPtr& conn,
                   asio::ip::tcp::acceptor& echo) {
    asio::ip::tcp::socket served = echo.accept();
    const std::string text = "ping";
    auto sent = runtime.run(conn->write_all(asio::buffer(text)));
    EXPECT_FALSE(sent.ec);
    char got[4] = {};
    asio::read(served, asio::buffer(got));
    EXPECT_EQ(std::string(got, 4), text);
    runtime.run([&]() -> asio::awaitable<void> {
      conn->close();
      co_return;
    }());
  }

  std::shared_ptr<test::ManualGuardTimers> timers = std::make_shared<test::ManualGuardTimers>();
};

TEST_F(MachineConnectCheck, ArmedProtectionLetsADirectConnectThroughOnlyWhileItIsGranted) {
  ovrim::testing::NetNamespace ns("mcc");
  if (!ns.ok()) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(ovrim::testing::add_dummy(ns, "uplink0", {"192.0.2.5/32", "93.184.216.34/32"}));
  ovrim::testing::NamespaceScope inside(ns);
  ASSERT_TRUE(inside.ok());
  const std::uint32_t index = ::if_nametoindex("uplink0");
  ASSERT_NE(index, 0u);
  open(kSource, connection::kGuardRequestBudget, platform::net::linux_impl::luid_of(index));
  engine::Runtime runtime;  // its thread, and so the sockets it opens, live in the namespace
  asio::ip::tcp::acceptor echo(runtime.io(), {asio::ip::make_address_v4("93.184.216.34"), 0});
  const auto to = engine::Destination::address(v4(kPeer), echo.local_endpoint().port());
  engine::DirectOutboundOptions options;
  options.bind_interface = "uplink0";
  engine::SystemDialer plain(runtime.io(), options, nullptr);
  engine::SystemDialer guarded(runtime.io(), options, nullptr);
  guarded.set_interceptor(client(runtime));

  // Not armed: the machine has nothing against it.
  auto before = runtime.run(plain.dial(engine::Network::kTcp, to));
  ASSERT_TRUE(before) << before.error().text();
  ping(runtime, *before, echo);

  arm();
  for (auto network : {engine::Network::kTcp, engine::Network::kUdp}) {
    auto blocked = runtime.run(plain.dial(network, to));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().system_code(), EACCES) << blocked.error().text();
  }

  // The guarded socket is granted (the window is open), and its grant is what lets it through.
  prune_guard_leases(*guard_);
  auto granted = runtime.run(guarded.dial(engine::Network::kTcp, to));
  ASSERT_TRUE(granted) << granted.error().text();
  ping(runtime, *granted, echo);
  EXPECT_TRUE(wait_for_filters(4)) << "the lease ended: only the four blocks are left";

  // What other processes see is withdrawn with it.
  auto enforced = platform::linux_impl::read_enforced_state(store_->file());
  ASSERT_TRUE(enforced);
  EXPECT_EQ(enforced->filters.size(), 4u);
}

}  // namespace
}  // namespace ovrim::routing_core

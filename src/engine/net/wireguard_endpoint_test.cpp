/*
 * Drives a WireGuard endpoint through start, dial and close on a real Runtime, with no peer
 * answering. Options come from one working set that a test alters before it builds the endpoint.
 * Where reports matter, a recorder is put into the context before start, because binding the
 * socket already reports to it. The failure cases check that a refused start names its stage and
 * leaves nothing to dial; the rest check which local address a dialled UDP socket gets.
 */
#include "engine/net/wireguard_endpoint.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <mutex>

#include "engine/core/runtime.hpp"
#include "engine/core/tunnel_observer.hpp"

namespace ovrim::engine {
namespace {

// One report as the observer received it; the defaulted equality lets a test compare a whole
// sequence, order included.
struct Seen {
  std::string stage;
  std::int64_t code;
  std::int64_t value;
  friend bool operator==(const Seen&, const Seen&) = default;
};

class Recorder final : public TunnelObserver {
 public:
  void TunnelDiagnostic(std::string_view stage, std::int64_t code, std::int64_t value) override {
    // The device's receiving threads can report while the test's own thread is still in start, so
    // appends are serialised.
    std::lock_guard lock(mu);
    seen.push_back({std::string(stage), code, value});
  }
  void ProbeQuestion(std::string_view) override {}
  std::mutex mu;
  std::vector<Seen> seen;
};

// A set that starts as it stands: one IPv4 address and no IPv6 one, which the family checks below
// rely on. Start does not wait for the peer.
WireGuardEndpointOptions good_options() {
  WireGuardEndpointOptions o;
  o.tag = "vpn";
  o.address = {*IpPrefix::parse("10.66.0.7/32")};
  o.private_key = common::SecretString("ZWUmyPeck2rskk4ejDMquYW8p9s6ijt7dZ5/wMFUx6Y=");
  WireGuardPeerOptions peer;
  peer.address = "127.0.0.1";
  peer.port = 9;
  peer.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  peer.allowed_ips = {*IpPrefix::parse("0.0.0.0/0")};
  o.peers.push_back(peer);
  return o;
}

TEST(WireGuardEndpoint, RefusesToStartWithoutWhatTheDeviceNeeds) {
  struct Case {
    const char* name;
    void (*edit)(WireGuardEndpointOptions&);
  };
  // Each edit trips a check that start makes before it constructs the tunnel, so no socket is
  // opened. The short peer key fails on its decoded size.
  const Case cases[] = {
      {"no address", [](auto& o) { o.address.clear(); }},
      {"private key of 31 bytes",
       [](auto& o) {
         o.private_key = common::SecretString("GxtmTd5qDTEkVKShBktuWkugYY0lILZvUzI8Xcl8DK==");
       }},
      {"peer key not Base64", [](auto& o) { o.peers[0].public_key = "AQID"; }},
  };
  for (const auto& c : cases) {
    Runtime runtime;
    Context ctx(runtime);
    auto options = good_options();
    c.edit(options);
    WireGuardEndpoint endpoint(ctx, options);
    const auto st = runtime.run(endpoint.start());
    ASSERT_FALSE(st) << c.name;
    // The searched text is the beginning of the private key in good_options; an error must not
    // quote it.
    EXPECT_EQ(st.error().text().find("ZWZn"), std::string::npos) << c.name;
    // The wait marker is scoped to the start coroutine, so an early return has to clear it too.
    EXPECT_TRUE(ctx.wait_markers().active().empty()) << c.name;
  }
}

TEST(WireGuardEndpoint, ATakenPortFailsTheStartAtTheListenStageAndIsReported) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which stays taken while holder lives.
  asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  Runtime runtime;
  Context ctx(runtime);
  auto recorder = std::make_shared<Recorder>();
  ctx.put<TunnelObserver>(recorder);
  auto options = good_options();
  options.listen_port = holder.local_endpoint().port();
  WireGuardEndpoint endpoint(ctx, options);
  const auto st = runtime.run(endpoint.start());
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().first_staged(), nullptr);
  EXPECT_EQ(st.error().first_staged()->own_stage(), "wgSocketListen4");
  const std::int64_t in_use = asio::error::make_error_code(asio::error::address_in_use).value();
  // The failing step reports first, then the bind as a whole, both with the same code and value 0.
  EXPECT_EQ(recorder->seen,
            (std::vector<Seen>{{"wgSocketListen4", in_use, 0}, {"wgBind", in_use, 0}}));
  // Nothing runs, so nothing can be dialled.
  auto dialled = runtime.run(endpoint.dial(
      Network::kUdp, Destination::address(common::IpAddress::v4({10, 66, 0, 1}), 53)));
  // The endpoint keeps its tunnel only once the runner has started, so dial still finds none.
  EXPECT_FALSE(dialled);
}

TEST(WireGuardEndpoint, AMissingUplinkFailsAtThePinningStage) {
  Runtime runtime;
  Context ctx(runtime);
  auto recorder = std::make_shared<Recorder>();
  ctx.put<TunnelObserver>(recorder);
  auto options = good_options();
  // The UDP socket opens first and is pinned afterwards, so the failure comes from the interface
  // lookup and the socket is closed again.
  options.bind_interface = "ovrim-no-such-if";
  WireGuardEndpoint endpoint(ctx, options);
  const auto st = runtime.run(endpoint.start());
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().first_staged(), nullptr);
  EXPECT_EQ(st.error().first_staged()->own_stage(), "wgBindInterface4");
  ASSERT_EQ(recorder->seen.size(), 2u);
  EXPECT_EQ(recorder->seen[0].stage, "wgBindInterface4");
  EXPECT_EQ(recorder->seen[1].stage, "wgBind");
  EXPECT_EQ(recorder->seen[1].value, 0);
}

TEST(WireGuardEndpoint, RunningEndpointDialsUdpOfTheFamiliesItHasAnAddressOf) {
  Runtime runtime;
  Context ctx(runtime);
  auto recorder = std::make_shared<Recorder>();
  ctx.put<TunnelObserver>(recorder);
  WireGuardEndpoint endpoint(ctx, good_options());
  ASSERT_TRUE(runtime.run(endpoint.start()));
  // A successful bind has code 0 and value 1. Only the first report is compared, since the running
  // device may add more.
  EXPECT_EQ(recorder->seen.front(), (Seen{"wgBind", 0, 1}));
  const auto server = common::IpAddress::v4({10, 66, 0, 1});
  // TCP needs a TUN, and this context holds no PacketFlows.
  EXPECT_FALSE(runtime.run(endpoint.dial(Network::kTcp, Destination::address(server, 53))));
  EXPECT_FALSE(runtime.run(
      endpoint.dial(Network::kUdp, Destination::address(*common::parse_ip("fd00::1"), 53))));
  auto udp = runtime.run(endpoint.dial(Network::kUdp, Destination::address(server, 53)));
  ASSERT_TRUE(udp);
  const auto local = (*udp)->local_address();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ip, common::IpAddress::v4({10, 66, 0, 7}));
  // Local ports start at a random point from 49152 to 49152 + 16383 = 65535 and wrap back to
  // 49152.
  EXPECT_GE(local->port, 49152);
  EXPECT_TRUE(endpoint.close());
  // A socket that outlives its endpoint sends nothing more.
  const std::uint8_t byte = 0;
  // The socket shares ownership of the stopped tunnel, so the write finds its running flag cleared
  // and returns an error.
  const auto written = runtime.run((*udp)->write_all(asio::buffer(&byte, 1)));
  EXPECT_TRUE(written.ec);
  (*udp)->close();
}

TEST(WireGuardEndpoint, DialsIpv6FromItsIpv6Address) {
  Runtime runtime;
  Context ctx(runtime);
  auto options = good_options();
  // IPv6 comes first here, so taking the first address regardless of family would fail the IPv4
  // dial below.
  options.address = {*IpPrefix::parse("fd00:6f76:1::7/128"), *IpPrefix::parse("10.66.0.7/32")};
  WireGuardEndpoint endpoint(ctx, options);
  ASSERT_TRUE(runtime.run(endpoint.start()));
  auto udp6 = runtime.run(
      endpoint.dial(Network::kUdp, Destination::address(*common::parse_ip("fd00:6f76:1::1"), 53)));
  ASSERT_TRUE(udp6);
  ASSERT_TRUE((*udp6)->local_address());
  EXPECT_EQ((*udp6)->local_address()->ip, *common::parse_ip("fd00:6f76:1::7"));
  // Both sockets share one port table, so with the first still open this one gets a different
  // port.
  auto udp4 = runtime.run(endpoint.dial(
      Network::kUdp, Destination::address(common::IpAddress::v4({10, 66, 0, 1}), 53)));
  ASSERT_TRUE(udp4);
  EXPECT_EQ((*udp4)->local_address()->ip, common::IpAddress::v4({10, 66, 0, 7}));
  (*udp6)->close();
  (*udp4)->close();
  EXPECT_TRUE(endpoint.close());
}

}  // namespace
}  // namespace ovrim::engine

// The engine's VLESS outbound as the engine uses it, against the independent REALITY test server
// on loopback: a Vision TCP flow, a UDP flow, and settings that cannot be used.

#include "engine/vless/vless_outbound.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/core/runtime.hpp"
#include "engine/vless/linux/reality_peer.hpp"

namespace ovrim::engine::vless {
namespace {

using test::kRealityUser;
using test::RealityPeer;

// An empty error means that both dials worked. The tcp and udp fields hold what came back on each
// flow.
struct Flows {
  std::string error;
  std::string tcp;
  std::string udp;
};

// Runs the TCP flow to its end, then the UDP flow, and co_returns early with the error text when a
// dial fails. Failures after a dial are not put in error: they leave tcp or udp short, and the
// comparisons in the test catch that.
asio::awaitable<Flows> use(VlessOutbound& out) {
  Flows f;
  auto tcp = co_await out.dial(Network::kTcp, Destination::name("site.example", 443));
  if (!tcp) {
    f.error = tcp.error().text();
    co_return f;
  }
  const std::string data = "GET / HTTP/1.1\r\n\r\n";
  co_await (*tcp)->write_all(asio::buffer(data));
  char buf[4096];
  // The echo may arrive in pieces, so reads are joined until as many bytes are back as were sent.
  // An error ends the loop, since the count would then never be reached.
  while (f.tcp.size() < data.size()) {
    const auto r = co_await (*tcp)->read_some(asio::buffer(buf));
    if (r.ec) break;
    f.tcp.append(buf, r.bytes);
  }
  (*tcp)->close();
  auto udp =
      co_await out.dial(Network::kUdp, Destination::address(IpAddress::v4({1, 1, 1, 1}), 53));
  if (!udp) {
    f.error = udp.error().text();
    co_return f;
  }
  // The temporary string lives until the whole co_await expression ends, so the buffer stays valid
  // while the write is suspended.
  co_await (*udp)->write_all(asio::buffer(std::string("dns query")));
  // One read is enough here, because a datagram connection returns a whole datagram per read.
  const auto r = co_await (*udp)->read_some(asio::buffer(buf));
  if (!r.ec) f.udp.assign(buf, r.bytes);
  (*udp)->close();
  co_return f;
}

TEST(VlessOutbound, CarriesTcpWithVisionAndUdpOverReality) {
  RealityPeer peer("5a5a");
  auto& server = peer.server;
  // Without a port there is nothing to dial, so the test stops here and prints the server's
  // output.
  ASSERT_NE(peer.options.server_port, 0) << server.output();
  Runtime runtime;
  VlessOutbound out(runtime.io(), "vpn", peer.options);
  const Flows f = runtime.run(use(out));
  ASSERT_EQ(f.error, "") << server.output();
  EXPECT_EQ(f.tcp, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(f.udp, "dns query");
  // The server's own report shows what the request header carried: the TCP flow names Vision,
  // while the UDP flow below must arrive with an empty flow.
  EXPECT_TRUE(
      server.wait_for("CLIENT command=1 flow=xtls-rprx-vision destination=site.example:443"))
      << server.output();
  EXPECT_TRUE(server.wait_for("CLIENT command=2 flow= destination=1.1.1.1:53")) << server.output();
}

// Sends each packet and waits for its echo before the next one, so got keeps the order of sends. A
// receive error ends the loop early and shows as a short result.
asio::awaitable<std::vector<std::pair<std::string, std::uint16_t>>> use_xudp(VlessOutbound& out,
                                                                             std::string& error) {
  std::vector<std::pair<std::string, std::uint16_t>> got;
  auto packets = co_await out.listen_packet(Destination::address(IpAddress::v4({1, 1, 1, 1}), 53));
  if (!packets) {
    error = packets.error().text();
    co_return got;
  }
  char buf[2048];
  // The second packet changes both address and port on the same stream, which shows that the
  // destination travels with each packet. The third is far larger but still fits the 2048-byte
  // buffer, so it is not truncated.
  const std::pair<std::string, SocketAddress> sends[] = {
      {"to one", {IpAddress::v4({1, 1, 1, 1}), 53}},
      {"to another", {IpAddress::v4({8, 8, 4, 4}), 5353}},
      {std::string(1200, 'x'), {IpAddress::v4({1, 1, 1, 1}), 53}}};
  for (const auto& [data, to] : sends) {
    co_await (*packets)->send_to(asio::buffer(data), to);
    const auto r = co_await (*packets)->receive_from(asio::buffer(buf));
    if (r.ec) break;
    got.emplace_back(std::string(buf, r.bytes), r.from.port);
  }
  (*packets)->close();
  co_return got;
}

TEST(VlessOutbound, UnconnectedUdpUsesXudpToAnyDestination) {
  RealityPeer peer("");
  auto& server = peer.server;
  ASSERT_NE(peer.options.server_port, 0) << server.output();
  Runtime runtime;
  VlessOutbound out(runtime.io(), "vpn", peer.options);
  std::string error;
  const auto got = runtime.run(use_xudp(out, error));
  ASSERT_EQ(error, "") << server.output();
  // This must hold before got[0] to got[2] are read below.
  ASSERT_EQ(got.size(), 3u) << server.output();
  EXPECT_EQ(got[0], std::make_pair(std::string("to one"), std::uint16_t{53}));
  EXPECT_EQ(got[1], std::make_pair(std::string("to another"), std::uint16_t{5353}));
  EXPECT_EQ(got[2].first.size(), 1200u);
  // Command 3 is the mux request that listen_packet sends; status 1 marks the first XUDP frame,
  // the one that carries the global id.
  EXPECT_TRUE(server.wait_for("CLIENT command=3")) << server.output();
  EXPECT_TRUE(server.wait_for("XUDP status=1 global_id=")) << server.output();
}

TEST(VlessOutbound, UnusableSettingsFailEveryDialWithoutASocket) {
  struct Case {
    const char* what;
    bool reality;
    const char* key;
    const char* short_id;
    const char* error;
  };
  // Each row breaks one setting and gives the exact error text expected. "AAEC" is valid Base64
  // but only 3 bytes long, and "xyz" has no hexadecimal digit.
  const Case cases[] = {
      {"no reality", false, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "",
       "vless: only VLESS over REALITY is available"},
      {"bad key", true, "AAEC", "", "reality: the public key is not 32 bytes of URL-safe Base64"},
      {"bad short id", true, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "xyz",
       "reality: the short id is not up to 16 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    VlessOutboundOptions o;
    o.server = "203.0.113.9";  // never reached: the dial must fail before any socket
    o.server_port = 443;
    o.uuid = kRealityUser;
    o.tls_enabled = true;
    o.reality_enabled = c.reality;
    o.reality_public_key = c.key;
    o.reality_short_id = c.short_id;
    Runtime runtime;
    VlessOutbound out(runtime.io(), "vpn", o);
    auto conn = runtime.run(out.dial(Network::kTcp, Destination::name("site.example", 443)));
    ASSERT_FALSE(conn) << c.what;
    EXPECT_EQ(conn.error().text(), c.error) << c.what;
    // Only failure is checked, not the text: listen_packet looks at the packet encoding before
    // connect_server can report the unusable settings.
    auto packets = runtime.run(out.listen_packet(Destination::name("site.example", 53)));
    EXPECT_FALSE(packets) << c.what;
  }
}

}  // namespace
}  // namespace ovrim::engine::vless

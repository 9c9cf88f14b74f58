// The engine's VLESS outbound as the engine uses it, against the independent REALITY test server
// on loopback: a Vision TCP flow, a UDP flow, and settings that cannot be used.

#include "engine/vless/vless_outbound.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/base64.hpp"
#include "engine/core/runtime.hpp"
#include "engine/reality/linux/test_server.hpp"
#include "engine/tls13/linux/openssl_server.hpp"

namespace ovrim::engine::vless {
namespace {

using reality::test::server_script;
using tls13::test::ChildProcess;

constexpr const char* kUser = "9d3a1f52-6b7c-4e8d-9f01-23456789abcd";

struct Flows {
  std::string error;
  std::string tcp;
  std::string udp;
};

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
  co_await (*udp)->write_all(asio::buffer(std::string("dns query")));
  const auto r = co_await (*udp)->read_some(asio::buffer(buf));
  if (!r.ec) f.udp.assign(buf, r.bytes);
  (*udp)->close();
  co_return f;
}

// The test server with a fresh key, and the outbound's settings for it as the service writes
// them for a REALITY lease.
struct RealityPeer {
  explicit RealityPeer(const std::string& short_id)
      : key(wireguard::generate_private_key()),
        server({"/usr/bin/python3", server_script(), "--private-key",
                common::base64url_encode_nopad(key.view()), "--short-id", short_id, "--uuid",
                kUser}) {
    const int port = std::atoi(server.line_after("LISTENING ").c_str());
    options.server = "127.0.0.1";
    options.server_port = static_cast<std::uint16_t>(port);
    options.uuid = kUser;
    options.flow = "xtls-rprx-vision";
    options.packet_encoding = "xudp";
    options.tls_enabled = true;
    options.server_name = "camouflage.example";
    options.utls_enabled = true;
    options.utls_fingerprint = "chrome";
    options.reality_enabled = true;
    options.reality_public_key = common::base64url_encode_nopad(wireguard::public_key_of(key));
    options.reality_short_id = short_id;
  }
  wireguard::PrivateKey key;
  ChildProcess server;
  VlessOutboundOptions options;
};

TEST(VlessOutbound, CarriesTcpWithVisionAndUdpOverReality) {
  RealityPeer peer("5a5a");
  auto& server = peer.server;
  ASSERT_NE(peer.options.server_port, 0) << server.output();
  Runtime runtime;
  VlessOutbound out(runtime.io(), "vpn", peer.options);
  const Flows f = runtime.run(use(out));
  ASSERT_EQ(f.error, "") << server.output();
  EXPECT_EQ(f.tcp, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(f.udp, "dns query");
  EXPECT_TRUE(
      server.wait_for("CLIENT command=1 flow=xtls-rprx-vision destination=site.example:443"))
      << server.output();
  EXPECT_TRUE(server.wait_for("CLIENT command=2 flow= destination=1.1.1.1:53")) << server.output();
}

asio::awaitable<std::vector<std::pair<std::string, std::uint16_t>>> use_xudp(VlessOutbound& out,
                                                                             std::string& error) {
  std::vector<std::pair<std::string, std::uint16_t>> got;
  auto packets = co_await out.listen_packet(Destination::address(IpAddress::v4({1, 1, 1, 1}), 53));
  if (!packets) {
    error = packets.error().text();
    co_return got;
  }
  char buf[2048];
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
  ASSERT_EQ(got.size(), 3u) << server.output();
  EXPECT_EQ(got[0], std::make_pair(std::string("to one"), std::uint16_t{53}));
  EXPECT_EQ(got[1], std::make_pair(std::string("to another"), std::uint16_t{5353}));
  EXPECT_EQ(got[2].first.size(), 1200u);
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
    o.uuid = kUser;
    o.tls_enabled = true;
    o.reality_enabled = c.reality;
    o.reality_public_key = c.key;
    o.reality_short_id = c.short_id;
    Runtime runtime;
    VlessOutbound out(runtime.io(), "vpn", o);
    auto conn = runtime.run(out.dial(Network::kTcp, Destination::name("site.example", 443)));
    ASSERT_FALSE(conn) << c.what;
    EXPECT_EQ(conn.error().text(), c.error) << c.what;
    auto packets = runtime.run(out.listen_packet(Destination::name("site.example", 53)));
    EXPECT_FALSE(packets) << c.what;
  }
}

}  // namespace
}  // namespace ovrim::engine::vless

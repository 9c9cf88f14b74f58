// TCP flows of the TUN turned round to the listener: the address translation both ways, the
// table's bound and times, and what the listener accepts. The listener is real, on the loopback
// interface (the TUN's address stands in as 127.0.0.1, the far end as 127.0.0.2).

#include "engine/instance/tcp_terminator.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "engine/net/packet_flows.hpp"
#include "engine/packet/ip_packet.hpp"
#include "engine/packet/test_packets.hpp"

namespace ovrim::engine {
namespace tcp_terminator_test {
namespace {

using packet::kTcpAck;
using packet::kTcpFin;
using packet::kTcpSyn;

SocketAddress at(const char* ip, std::uint16_t port) { return {*common::parse_ip(ip), port}; }

using packet::test::tcp_segment;

struct Accepted {
  SocketAddress client;
  SocketAddress original;
};

class TcpTerminatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    terminator = std::make_shared<TcpTerminator>(
        ctx,
        [this](std::span<const std::uint8_t> p) {
          sent.emplace_back(p.begin(), p.end());
          return 0;
        },
        [this](ConnectionPtr c, SocketAddress client, SocketAddress original) {
          accepted.push_back({client, original});
          c->close();
        });
    on_runtime([&] { ASSERT_TRUE(terminator->start({{tun_ip, far_ip}})); });
    listener = *terminator->listener_port(IpFamily::kV4);
  }
  void TearDown() override {
    on_runtime([&] { terminator->stop(); });
  }
  void on_runtime(const std::function<void()>& f) {
    runtime.run([&]() -> asio::awaitable<void> {
      f();
      co_return;
    }());
  }
  // Passes a packet read from the TUN; returns what was written back (empty: nothing).
  std::optional<packet::FlowPacket> pass(std::vector<std::uint8_t> p, bool admit = false) {
    const std::size_t before = sent.size();
    on_runtime([&] {
      const auto parsed = packet::parse_flow_packet(p);
      if (admit) {
        (void)terminator->admit(p, *parsed);
      } else {
        (void)terminator->take(p, *parsed);
      }
    });
    if (sent.size() == before) return std::nullopt;
    return packet::parse_flow_packet(sent.back());
  }

  common::ManualClock clock;
  Runtime runtime;
  Context ctx{runtime, clock};
  const IpAddress tun_ip = *common::parse_ip("127.0.0.1");
  const IpAddress far_ip = *common::parse_ip("127.0.0.2");
  std::shared_ptr<TcpTerminator> terminator;
  std::uint16_t listener = 0;
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<Accepted> accepted;
  const SocketAddress client = at("127.0.0.1", 40000);
  const SocketAddress server = at("93.184.216.34", 443);
};

TEST_F(TcpTerminatorTest, TurnsTheFlowRoundToTheListenerAndBack) {
  EXPECT_FALSE(pass(tcp_segment(client, server, kTcpAck))) << "no flow before its SYN";
  const auto in = pass(tcp_segment(client, server, kTcpSyn), true);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->source.ip, far_ip);
  EXPECT_EQ(in->destination, (SocketAddress{tun_ip, listener}));
  const std::uint16_t far_port = in->source.port;

  const auto out = pass(tcp_segment({tun_ip, listener}, {far_ip, far_port}, kTcpSyn | kTcpAck));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->source, server) << "the client hears from the destination it asked for";
  EXPECT_EQ(out->destination, client);

  const auto again = pass(tcp_segment(client, server, kTcpAck));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source, (SocketAddress{far_ip, far_port})) << "the same flow, the same port";
  EXPECT_EQ(terminator->size(), 1U);

  // The same client port to another destination is another flow.
  const auto other = pass(tcp_segment(client, at("93.184.216.35", 443), kTcpSyn), true);
  ASSERT_TRUE(other);
  EXPECT_NE(other->source.port, far_port);
  EXPECT_EQ(terminator->size(), 2U);

  // The listener's packets to a far port nobody holds are swallowed, not sent anywhere.
  const std::size_t before = sent.size();
  EXPECT_FALSE(pass(tcp_segment({tun_ip, listener}, {far_ip, 9}, kTcpAck)));
  EXPECT_EQ(sent.size(), before);
}

TEST_F(TcpTerminatorTest, FlowsGoAfterTheirEndOrALongSilence) {
  const auto in = pass(tcp_segment(client, server, kTcpSyn), true);
  ASSERT_TRUE(in);
  const SocketAddress quiet = at("127.0.0.1", 40001);
  ASSERT_TRUE(pass(tcp_segment(quiet, server, kTcpSyn), true));
  ASSERT_TRUE(pass(tcp_segment(client, server, kTcpFin | kTcpAck)));
  clock.advance(kTcpClosingLinger - std::chrono::seconds(1));
  EXPECT_EQ(terminator->expire(), 0U);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(terminator->expire(), 1U) << "the ended flow";
  EXPECT_FALSE(pass(tcp_segment(client, server, kTcpAck))) << "gone from the table";
  clock.advance(kTcpFlowIdle);
  EXPECT_EQ(terminator->expire(), 1U) << "the silent one";
  EXPECT_EQ(terminator->size(), 0U);
}

// A connection to the listener from the far end of a flow in the table is handed on with the
// flow's addresses; one from anywhere else is closed unseen.
TEST_F(TcpTerminatorTest, AcceptsOnlyFarEndsOfItsFlows) {
  const auto in = pass(tcp_segment(client, server, kTcpSyn), true);
  ASSERT_TRUE(in);
  asio::io_context io;
  auto connect_from = [&](const IpAddress& ip, std::uint16_t port) {
    asio::ip::tcp::socket s(io);
    s.open(asio::ip::tcp::v4());
    s.set_option(asio::socket_base::reuse_address(true));
    s.bind({asio::ip::make_address(common::format_ip(ip)), port});
    s.connect({asio::ip::make_address("127.0.0.1"), listener});
    return s;
  };
  auto stranger = connect_from(tun_ip, 0);
  auto known = connect_from(far_ip, in->source.port);
  for (int i = 0; i < 2000 && accepted.empty(); ++i) {
    on_runtime([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(accepted.size(), 1U);
  EXPECT_EQ(accepted[0].client, client);
  EXPECT_EQ(accepted[0].original, server);
  char byte = 0;
  std::error_code ec;
  stranger.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the stranger's connection was closed";
}

}  // namespace
}  // namespace tcp_terminator_test
}  // namespace ovrim::engine

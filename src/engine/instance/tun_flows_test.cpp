// The flows of the TUN without a device: packets in, packets out through a recording sender,
// over the engine's real router and outbounds (the test engine's tunnel outbound leaves through
// the loopback interface), with a clock the test moves.

#include "engine/instance/tun_flows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "engine/core/local_rule_set.hpp"
#include "engine/core/quic_samples.hpp"
#include "engine/instance/engine.hpp"
#include "engine/instance/test_engine.hpp"
#include "engine/instance/tun_packet_path.hpp"
#include "engine/net/socket_connection.hpp"
#include "engine/packet/ip_packet.hpp"
#include "engine/packet/test_packets.hpp"

namespace ovrim::engine {
namespace tun_flows_test {
namespace {

SocketAddress at(const char* ip, std::uint16_t port) { return {*common::parse_ip(ip), port}; }

std::vector<std::uint8_t> udp(const SocketAddress& from, const SocketAddress& to,
                              const std::string& text) {
  std::vector<std::uint8_t> out;
  packet::build_udp_packet(from, to,
                           {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
  return out;
}

class TunFlowsTest : public ::testing::Test {
 protected:
  // What a fixture built on this one changes before the engine is made.
  virtual void prepare() {}
  virtual std::shared_ptr<Outbound> outbound(const std::string& tag) {
    return engine->outbounds().find(tag);
  }
  void SetUp() override {
    auto options = test::sample_options(folder, 53);
    prepare();
    auto e = Engine::create(ctx, options);
    ASSERT_TRUE(e) << e.error().text();
    engine = std::move(*e);
    auto send = [this](std::span<const std::uint8_t> p) {
      sent.emplace_back(p.begin(), p.end());
      return 0;
    };
    packet_flows = std::make_shared<PacketFlows>(clock);
    flows = std::make_shared<TunFlows>(
        ctx, engine->shared_router(), [this](const std::string& tag) { return outbound(tag); },
        packet_flows, "system", send, [](ConnectionPtr, FlowMetadata) {});
    path = std::make_shared<TunPacketPath>(ctx, engine->shared_router(), ctx.find<dns::DnsRouter>(),
                                           1420, "system", send, flows);
    runtime.run([this]() -> asio::awaitable<void> {
      EXPECT_TRUE(flows->start({}));
      co_return;
    }());
  }
  void TearDown() override {
    runtime.run([this]() -> asio::awaitable<void> {
      path->stop();
      co_return;
    }());
    EXPECT_TRUE(engine->close());
  }
  // Feeds the packets on the runtime, then waits (bounded) until `done` holds.
  void feed(const std::vector<std::vector<std::uint8_t>>& packets,
            const std::function<bool()>& done) {
    runtime.run([&]() -> asio::awaitable<void> {
      for (const auto& p : packets) path->handle(p);
      asio::steady_timer timer(runtime.io());
      for (int i = 0; i < 5000 && !done(); ++i) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }());
  }
  std::size_t sessions() {
    return runtime.run(
        [this]() -> asio::awaitable<std::size_t> { co_return flows->udp_sessions(); }());
  }
  void sweep() {
    runtime.run([this]() -> asio::awaitable<void> {
      flows->sweep();
      co_return;
    }());
  }

  common::ManualClock clock;
  Runtime runtime;
  Context ctx{runtime, clock};
  test::TempFolder folder;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<PacketFlows> packet_flows;
  std::shared_ptr<TunFlows> flows;
  std::shared_ptr<TunPacketPath> path;
  std::vector<std::vector<std::uint8_t>> sent;
};

// A UDP echo server on the loopback interface, served by a thread of its own.
class Echo {
 public:
  Echo() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      std::array<char, 2048> buf{};
      asio::ip::udp::endpoint from;
      for (;;) {
        std::error_code ec;
        const auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return;
        socket_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
      }
    });
  }
  ~Echo() {
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::thread thread_;
};

// The UDP flow gets a socket of its outbound; the answers come back as packets from the
// destination to the client, the flow's later datagrams use the same socket, and the flow goes
// after its time without datagrams.
TEST_F(TunFlowsTest, UdpFlowsGetASocketOfTheirOutboundUntilTheyFallIdle) {
  Echo echo;
  const auto client = at("172.31.254.1", 40001);
  const auto server = at("127.0.0.1", echo.port());
  feed({udp(client, server, "one")}, [&] { return !sent.empty(); });
  ASSERT_EQ(sent.size(), 1U);
  auto answer = packet::parse_udp_packet(sent[0]);
  ASSERT_TRUE(answer.datagram) << "the answer's checksums add up";
  EXPECT_EQ(answer.datagram->source, server);
  EXPECT_EQ(answer.datagram->destination, client);
  EXPECT_EQ(std::string(answer.datagram->payload.begin(), answer.datagram->payload.end()), "one");
  EXPECT_EQ(sessions(), 1U);

  clock.advance(kUdpFlowIdle - std::chrono::seconds(1));
  feed({udp(client, server, "two")}, [&] { return sent.size() == 2; });
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sessions(), 1U) << "the same flow, the same socket";

  clock.advance(kUdpFlowIdle - std::chrono::seconds(1));
  sweep();
  EXPECT_EQ(sessions(), 1U) << "its last datagram renewed it";
  clock.advance(std::chrono::seconds(1));
  sweep();
  EXPECT_EQ(sessions(), 0U) << "idle for its whole time";
}

// The flows over the document's rules, with an IPv6 block in the country set and the block
// 93.184.216.0/24 as site candidates. The outbound lookup records the tags asked for and gives
// none, so nothing leaves: the decisions show in the tags and in what is written back.
class RuleFlowsTest : public TunFlowsTest {
 protected:
  void prepare() override {
    test::write_file(folder, "country.json",
                     R"({"rules":[{"ip_cidr":["5.8.0.0/16","2a00:1450::/32"]}],"version":3})");
    ctx.ensure<RuleSetRegistry>()->override_tag(
        "site-candidates",
        [](Context&, const RuleSetOptions& o) -> Outcome<std::shared_ptr<RuleSet>> {
          RuleSetOptions inline_options = o;
          inline_options.rules.push_back({{}, {}, {*IpPrefix::parse("93.184.216.0/24")}, {}});
          return std::shared_ptr<RuleSet>(new InlineRuleSet(inline_options));
        });
  }
  std::shared_ptr<Outbound> outbound(const std::string& tag) override {
    asked.push_back(tag);
    if (tag == "vpn" && tunnel_outbound) return tunnel_outbound;
    if (redirect_to == 0) return nullptr;
    return std::make_shared<Redirect>(engine->outbounds().find("vpn"), tag, redirect_to);
  }
  // Sends every flow to one loopback port through the test engine's loopback outbound.
  class Redirect final : public Outbound {
   public:
    Redirect(std::shared_ptr<Outbound> inner, std::string tag, std::uint16_t port)
        : inner_(std::move(inner)), tag_(std::move(tag)), port_(port) {}
    const std::string& type() const override { return inner_->type(); }
    const std::string& tag() const override { return tag_; }
    asio::awaitable<Outcome<ConnectionPtr>> dial(Network network, const Destination&) override {
      co_return co_await inner_->dial(network,
                                      Destination::address(*common::parse_ip("127.0.0.1"), port_));
    }
    asio::awaitable<Outcome<PacketConnectionPtr>> listen_packet(const Destination& d) override {
      co_return co_await inner_->listen_packet(d);
    }

   private:
    std::shared_ptr<Outbound> inner_;
    std::string tag_;
    std::uint16_t port_;
  };
  // Feeds the packets, then waits (bounded) until `n` packets were written back.
  void feed_until(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t n) {
    feed(packets, [&] { return sent.size() >= n; });
  }
  static std::vector<std::uint8_t> unreachable(const std::vector<std::uint8_t>& datagram,
                                               packet::Unreachable why) {
    std::vector<std::uint8_t> out;
    packet::build_unreachable(datagram, *packet::parse_flow_packet(datagram), why, out);
    return out;
  }

  std::vector<std::string> asked;
  std::uint16_t redirect_to = 0;              // 0: no outbound is given
  std::shared_ptr<Outbound> tunnel_outbound;  // given for "vpn" when set
};

// Flows the rules refuse are answered at once, from their destination: a TCP opening with a
// reset, a UDP datagram with "port unreachable"; nothing is opened for them.
TEST_F(RuleFlowsTest, RefusedFlowsAreAnsweredFromTheirDestination) {
  const auto client = at("fd7e:6f76:7269:6dff::1", 40000);
  const auto refused = at("2a00:1450::1", 443);
  const auto syn = packet::test::tcp_segment(client, refused, packet::kTcpSyn);
  const auto datagram = udp(client, refused, "quic?");
  feed_until({syn, datagram}, 2);
  ASSERT_EQ(sent.size(), 2U);
  std::vector<std::uint8_t> reset;
  ASSERT_TRUE(packet::build_tcp_reset(syn, *packet::parse_flow_packet(syn), reset));
  const std::vector<std::vector<std::uint8_t>> expected{
      reset, unreachable(datagram, packet::Unreachable::kPort)};
  // The two flows are decided apart, so their answers may come in either order.
  if (sent[0] != expected[0]) std::swap(sent[0], sent[1]);
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(flows->drops(FlowDrop::kRejected), 2U);
  EXPECT_EQ(flows->refusals(), 2U);
  EXPECT_TRUE(asked.empty());
}

// A UDP flow to a site candidate's port 443 is sniffed on its first datagram: a QUIC client's
// Initial naming a listed site goes out physically (IPv4), anything else to the same address and
// port goes by the rules that follow (the tunnel). With no outbound, each is told "unreachable".
TEST_F(RuleFlowsTest, QuicToAListedSiteGoesOutPhysically) {
  const auto site = at("93.184.216.34", 443);
  std::vector<std::uint8_t> quic;
  packet::build_udp_packet(at("172.31.254.1", 50000), site, test::from_hex(test::kQuicV1Rfc), quic);
  const auto other = udp(at("172.31.254.1", 50001), site, "not quic");
  feed_until({quic}, 1);
  feed_until({other}, 2);
  EXPECT_EQ(asked, (std::vector<std::string>{"physical", "vpn"}));
  EXPECT_EQ(sent, (std::vector<std::vector<std::uint8_t>>{
                      unreachable(quic, packet::Unreachable::kHost),
                      unreachable(other, packet::Unreachable::kHost)}));
}

// A QUIC client whose ClientHello runs on into its second datagram: the flow waits for it (the
// sniff's time at most), is decided on the whole name, and both datagrams reach the flow's socket
// in the order they came. Without the second datagram the name stays unknown and the flow takes
// the tunnel once the sniff's time is up.
class SplitQuicTest : public RuleFlowsTest {
 protected:
  static std::vector<std::uint8_t> datagram(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    packet::build_udp_packet(kClient, kSite, payload, out);
    return out;
  }
  static std::string payload_of(const std::vector<std::uint8_t>& packet) {
    const auto d = packet::parse_udp_packet(packet).datagram;
    if (!d || d->source != kSite || d->destination != kClient) return "not from the site";
    return {d->payload.begin(), d->payload.end()};
  }
  static inline const SocketAddress kClient = at("172.31.254.1", 50002);
  static inline const SocketAddress kSite = at("93.184.216.34", 443);
  const std::vector<std::uint8_t> coalesced = test::from_hex(test::kQuicCoalesced);
  const std::vector<std::uint8_t> first = test::from_hex(test::kQuicCutBeforeName);
  const std::vector<std::uint8_t> second{coalesced.begin() + first.size(), coalesced.end()};
};

TEST_F(SplitQuicTest, TheNameInTheSecondDatagramDecidesAndBothAreCarried) {
  Echo echo;
  redirect_to = echo.port();
  feed({datagram(first), datagram(second)}, [&] { return sent.size() >= 2; });
  EXPECT_EQ(asked, std::vector<std::string>{"physical"});
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(payload_of(sent[0]), std::string(first.begin(), first.end()));
  EXPECT_EQ(payload_of(sent[1]), std::string(second.begin(), second.end()));
  EXPECT_EQ(sessions(), 1U);
}

TEST_F(SplitQuicTest, WithoutTheSecondDatagramTheFlowTakesTheTunnel) {
  const auto only = datagram(first);
  feed_until({only}, 1);
  EXPECT_EQ(asked, std::vector<std::string>{"vpn"});
  EXPECT_EQ(sent,
            std::vector<std::vector<std::uint8_t>>{unreachable(only, packet::Unreachable::kHost)});
}

// A packet tunnel that keeps what it is given, as the way out tagged "vpn".
class RecordingTunnel final : public PacketTunnel, public Outbound {
 public:
  bool send_from_tun(std::span<std::uint8_t> packet, const packet::FlowPacket&) override {
    packets.emplace_back(packet.begin(), packet.end());
    return true;
  }
  const std::string& type() const override { return tag_; }
  const std::string& tag() const override { return tag_; }
  asio::awaitable<Outcome<ConnectionPtr>> dial(Network, const Destination&) override {
    co_return Error::message("a packet tunnel only");
  }
  asio::awaitable<Outcome<PacketConnectionPtr>> listen_packet(const Destination&) override {
    co_return Error::message("a packet tunnel only");
  }
  std::shared_ptr<PacketTunnel> packet_tunnel() const override { return self.lock(); }

  std::weak_ptr<RecordingTunnel> self;
  std::vector<std::vector<std::uint8_t>> packets;

 private:
  std::string tag_ = "vpn";
};

// Echo requests are routed on their first packet like other flows: one the rules send to the
// tunnel goes whole into the packet tunnel, and the tunnel's replies with its identifier come
// back; one sent elsewhere (a country destination: "physical") is not carried. A reply the
// client writes opens nothing. The flow goes after its time without packets.
TEST_F(RuleFlowsTest, EchoRequestsGoThroughThePacketTunnelAndTheirRepliesComeBack) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  tunnel->self = tunnel;
  tunnel_outbound = tunnel;
  const auto client = *common::parse_ip("172.31.254.1");
  const auto web = *common::parse_ip("93.184.216.34");
  runtime.run([&]() -> asio::awaitable<void> {
    packet_flows->attach("tun", {client, std::nullopt}, [this](std::span<const std::uint8_t> p) {
      sent.emplace_back(p.begin(), p.end());
      return 0;
    });
    co_return;
  }());
  const auto request = packet::test::icmp_echo(client, web, 0x4242, true, 56);
  const auto to_country =
      packet::test::icmp_echo(client, *common::parse_ip("5.8.1.1"), 0x4243, true, 56);
  const auto client_reply = packet::test::icmp_echo(client, web, 0x4244, false, 56);
  feed({request, to_country, client_reply}, [&] { return asked.size() >= 2; });
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"physical", "vpn"}));
  EXPECT_EQ(tunnel->packets, std::vector<std::vector<std::uint8_t>>{request});
  EXPECT_EQ(flows->drops(FlowDrop::kNoOutbound), 1U);
  EXPECT_EQ(flows->drops(FlowDrop::kNoFlow), 1U);
  EXPECT_TRUE(sent.empty()) << "nothing is refused in the client's name";

  // The next request of the echo follows the first without a new decision.
  const auto second = packet::test::icmp_echo(client, web, 0x4242, true, 8);
  feed({second}, [&] { return tunnel->packets.size() >= 2; });
  EXPECT_EQ(asked.size(), 2U);
  ASSERT_EQ(tunnel->packets.size(), 2U);
  EXPECT_EQ(tunnel->packets[1], second);

  const auto reply = packet::test::icmp_echo(web, client, 0x4242, false, 56);
  const auto other_echo = packet::test::icmp_echo(web, client, 0x4245, false, 56);
  EXPECT_TRUE(packet_flows->to_tun(reply));
  EXPECT_FALSE(packet_flows->to_tun(other_echo)) << "no echo of the client with that identifier";
  EXPECT_EQ(sent, std::vector<std::vector<std::uint8_t>>{reply});

  clock.advance(kEchoFlowIdle - std::chrono::seconds(1));
  sweep();
  EXPECT_TRUE(packet_flows->to_tun(reply)) << "the reply renewed it";
  clock.advance(kEchoFlowIdle);
  sweep();
  EXPECT_FALSE(packet_flows->to_tun(reply)) << "idle for its whole time";
}

}  // namespace
}  // namespace tun_flows_test
}  // namespace ovrim::engine

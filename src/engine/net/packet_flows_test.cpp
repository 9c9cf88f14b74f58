// The table of flows carried as whole packets, with a clock the test moves.

#include "engine/net/packet_flows.hpp"

#include <gtest/gtest.h>

#include "engine/packet/ip_packet.hpp"
#include "engine/packet/test_packets.hpp"

namespace ovrim::engine {
namespace {

// Drives PacketFlows with hand-made UDP and TCP packets, a recording writer in place of the TUN,
// and a clock that stands still until a test advances it. That lets the tests check each time
// limit one second before it and exactly on it, besides which packets get through and what a full
// table refuses.
SocketAddress at(const char* ip, std::uint16_t port) { return {*common::parse_ip(ip), port}; }

using packet::test::tcp_segment;

// The payload is arbitrary; a flow is matched by its ends and transport alone.
std::vector<std::uint8_t> udp(const SocketAddress& from, const SocketAddress& to) {
  std::vector<std::uint8_t> out;
  packet::build_udp_packet(from, to, std::vector<std::uint8_t>{1, 2}, out);
  return out;
}

// Serves only as a pointer to compare with what from_tun() returns.
class NullTunnel final : public PacketTunnel {
 public:
  bool send_from_tun(std::span<std::uint8_t>, const packet::FlowPacket&) override { return true; }
};

class PacketFlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flows.attach("tun0", {*common::parse_ip("172.31.254.1"), std::nullopt},
                 [this](std::span<const std::uint8_t> p) {
                   written.emplace_back(p.begin(), p.end());
                   // Zero is what to_tun() takes as written.
                   return 0;
                 });
  }
  common::ManualClock clock;
  // Keeps a pointer to the clock, which must therefore be declared first.
  PacketFlows flows{clock};
  std::shared_ptr<PacketTunnel> tunnel = std::make_shared<NullTunnel>();
  std::vector<std::vector<std::uint8_t>> written;
  const SocketAddress tun = at("172.31.254.1", 40000);
  const SocketAddress remote = at("93.184.216.34", 7000);
};

// Only answers of a flow in the table, to the TUN's own address, reach the TUN.
TEST_F(PacketFlowsTest, LetsInOnlyAnswersOfItsFlows) {
  // The same packet passes below once the flow is open, so the missing flow is the only reason for
  // this refusal.
  EXPECT_FALSE(flows.to_tun(udp(remote, tun))) << "nobody asked";
  ASSERT_TRUE(flows.open({Network::kUdp, tun.port, remote}, tunnel));
  const auto parsed = packet::parse_flow_packet(udp(tun, remote));
  EXPECT_EQ(flows.from_tun(*parsed), tunnel);
  EXPECT_TRUE(flows.to_tun(udp(remote, tun)));
  // From here each packet differs from the accepted one in a single part of the key or in the
  // TUN's address.
  EXPECT_FALSE(flows.to_tun(udp(at("93.184.216.35", 7000), tun))) << "another remote address";
  EXPECT_FALSE(flows.to_tun(udp(at("93.184.216.34", 7001), tun))) << "another remote port";
  EXPECT_FALSE(flows.to_tun(udp(remote, at("172.31.254.1", 40001)))) << "another port of ours";
  EXPECT_FALSE(flows.to_tun(udp(remote, at("172.31.254.3", 40000)))) << "not the TUN's address";
  EXPECT_FALSE(flows.to_tun(tcp_segment(remote, tun, packet::kTcpAck))) << "the other transport";
  // Only the one accepted answer reached the writer.
  EXPECT_EQ(written.size(), 1U);
  flows.detach();
  EXPECT_FALSE(flows.to_tun(udp(remote, tun))) << "a detached TUN takes nothing";
  EXPECT_EQ(flows.size(), 0U);
}

TEST_F(PacketFlowsTest, FlowsGoAfterTheirTime) {
  const PacketFlowKey u{Network::kUdp, tun.port, remote};
  const PacketFlowKey open_tcp{Network::kTcp, 40001, remote};
  const PacketFlowKey ended_tcp{Network::kTcp, 40002, remote};
  const PacketFlowKey released{Network::kTcp, 40003, remote};
  for (const auto& k : {u, open_tcp, ended_tcp, released}) ASSERT_TRUE(flows.open(k, tunnel));
  // One side ends the connection: it lingers for the last acknowledgements only.
  EXPECT_TRUE(flows.to_tun(
      tcp_segment(remote, at("172.31.254.1", 40002), packet::kTcpFin | packet::kTcpAck)));
  // Marks the flow as closing just as the FIN did for ended_tcp, both at time 0, so the two go
  // together.
  flows.release(released);

  // The clock stands at 9 seconds, one short of the linger.
  clock.advance(kTcpClosingLinger - std::chrono::seconds(1));
  EXPECT_EQ(flows.expire(), 0U);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(flows.expire(), 2U) << "the ended and the released connection";

  // Moves the clock by 49 seconds to 59, when the UDP flow has one second left; the answer below
  // restarts its minute.
  clock.advance(kUdpFlowIdle - kTcpClosingLinger - std::chrono::seconds(1));
  EXPECT_TRUE(flows.to_tun(udp(remote, tun))) << "an answer keeps the UDP flow";
  // Now at 118 seconds, but only 59 since that answer.
  clock.advance(kUdpFlowIdle - std::chrono::seconds(1));
  EXPECT_EQ(flows.expire(), 0U);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(flows.expire(), 1U);
  EXPECT_EQ(flows.size(), 1U) << "the open connection stays";
  // The open connection had no packet since time 0, so it has now been idle for 7319 seconds, past
  // its limit of 7200.
  clock.advance(kTcpFlowIdle);
  EXPECT_EQ(flows.expire(), 1U);
}

TEST_F(PacketFlowsTest, RefusesFlowsBeyondItsBound) {
  // The bound of 65536 equals the number of 16-bit ports, so the cast never wraps and each pass
  // adds a new flow.
  for (std::size_t i = 0; i < kMaxPacketFlows; ++i) {
    ASSERT_TRUE(flows.open({Network::kUdp, static_cast<std::uint16_t>(i), remote}, tunnel));
  }
  EXPECT_TRUE(flows.open({Network::kUdp, 0, remote}, tunnel)) << "renewing one held is no new flow";
  // UDP port 1 is in the table, but the transport is part of the key, so this is a new flow.
  EXPECT_FALSE(flows.open({Network::kTcp, 1, remote}, tunnel));
}

}  // namespace
}  // namespace ovrim::engine

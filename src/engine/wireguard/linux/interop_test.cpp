// Our device against wireguard-go: the peer runs in its own network namespace, configured with
// wg; our device runs with a real datagram socket in a second namespace joined by a veth pair, and
// an in-memory packet interface on our side. Nothing leaves the two namespaces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "engine/wireguard/device.hpp"
#include "engine/wireguard/linux/test_topology.hpp"
#include "engine/wireguard/packet_build.hpp"
#include "engine/wireguard/test_doubles.hpp"
#include "engine/wireguard/test_hex.hpp"
#include "engine/wireguard/udp_bind.hpp"

namespace ovrim::engine::wireguard {
namespace {

using namespace std::chrono_literals;

using namespace test;

// Our side: the device, its socket and a thread that pumps the socket and the timers.
struct Client {
  explicit Client(OffsetClock& clock, TimestampProvider timestamps = {}) {
    DeviceOptions o;
    o.clock = &clock;
    o.timestamps = std::move(timestamps);
    o.logger.verbose = [this](std::string_view s) {
      if (s == kHandshakeCompleteMarker) ++completions;
    };
    device = std::make_unique<Device>(bind, packets, std::move(o));
  }
  ~Client() { stop(); }
  void start() {
    pump = std::thread([this] {
      while (!stopping) (void)device->pump(20ms);
    });
  }
  void stop() {
    stopping = true;
    if (pump.joinable()) pump.join();
    device->down();
  }
  std::vector<IcmpEcho> echoes() {
    std::vector<IcmpEcho> out;
    for (const auto& p : packets.take())
      if (auto e = parse_icmp_echo(p)) out.push_back(*e);
    return out;
  }

  PrivateKey key = generate_private_key();
  UdpBind bind;
  test::MemoryPackets packets;
  std::unique_ptr<Device> device;
  std::atomic<int> completions{0};
  std::atomic<bool> stopping{false};
  std::thread pump;
};

bool have_privileges() { return ::geteuid() == 0; }

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Network namespaces need CAP_NET_ADMIN; CI runs as root.
    if (!have_privileges()) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_EQ(run({"wireguard-go", "--version"}).status, 0) << "wireguard-go is not installed";
    ASSERT_TRUE(topo.build());
  }

  OffsetClock clock;
  PrivateKey peer_key = generate_private_key();
  PublicKey peer_pub = public_key_of(peer_key);
  Topology topo;
};

TEST_F(Interop, OurHandshakePingsKeepaliveAndRekey) {
  Client client(clock);
  ASSERT_TRUE(topo.start_peer(peer_key, public_key_of(client.key), std::nullopt));
  ASSERT_TRUE(client.device->configure("private_key=" + test::hex(client.key.view()) +
                                       "\npublic_key=" + test::hex(peer_pub) +
                                       "\nendpoint=" + kPeerUplink + ":" +
                                       std::to_string(kPeerPort) + "\nallowed_ip=10.99.0.0/24\n"));
  ASSERT_TRUE(topo.in_client([&] { return static_cast<bool>(client.device->up()); }));
  client.start();

  // 100 echo requests; the first waits for the handshake in the staging queue.
  const std::uint8_t payload[56] = {'o', 'v', 'r', 'i', 'm'};
  for (std::uint16_t seq = 1; seq <= 100; ++seq)
    client.device->send_packet(build_icmp_echo(kClientTunnel, kPeerTunnel, 0x4242, seq, payload));
  std::set<std::uint16_t> replies;
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& e : client.echoes())
          if (e.reply && e.id == 0x4242 && e.src == kPeerTunnel && e.dst == kClientTunnel)
            replies.insert(e.sequence);
        return replies.size() == 100;
      },
      15s))
      << replies.size() << " replies";
  EXPECT_EQ(client.completions.load(), 1);
  const std::string handshake = topo.wg_show("latest-handshakes");
  EXPECT_FALSE(handshake.empty());
  EXPECT_NE(handshake, "0");

  // Persistent keepalive: configured on a running device it sends one at once, then one per
  // interval on our clock; the peer counts each as 32 received bytes.
  client.device->tick();
  ASSERT_TRUE(client.device->configure("public_key=" + test::hex(peer_pub) +
                                       "\npersistent_keepalive_interval=25\n"));
  const auto first = client.device->counters().keepalives_sent;
  ASSERT_TRUE(wait_for([&] { return topo.peer_rx_bytes() > 0; }, 5s));
  std::uint64_t rx = topo.peer_rx_bytes();
  ASSERT_TRUE(wait_for(
      [&] {
        const auto now = topo.peer_rx_bytes();
        const bool settled = now == rx;
        rx = now;
        return settled;
      },
      5s));
  clock.advance(24s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client.device->counters().keepalives_sent, first);
  clock.advance(1s);
  EXPECT_TRUE(wait_for([&] { return client.device->counters().keepalives_sent == first + 1; }, 5s));
  EXPECT_TRUE(wait_for([&] { return topo.peer_rx_bytes() == rx + 32; }, 5s))
      << topo.peer_rx_bytes() - rx;

  // Rekey: past the rekey time on our clock, the next packet starts a new handshake that the peer
  // answers, and data keeps flowing on the new keys.
  clock.advance(timing::kRekeyAfterTime);
  client.device->send_packet(build_icmp_echo(kClientTunnel, kPeerTunnel, 0x4343, 1, payload));
  EXPECT_TRUE(wait_for([&] { return client.completions.load() == 2; }, 10s));
  replies.clear();
  for (std::uint16_t seq = 2; seq <= 6; ++seq)
    client.device->send_packet(build_icmp_echo(kClientTunnel, kPeerTunnel, 0x4343, seq, payload));
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& e : client.echoes())
          if (e.reply && e.id == 0x4343) replies.insert(e.sequence);
        return replies.size() >= 5;
      },
      10s));
  const auto c = client.device->counters();
  EXPECT_EQ(c.bad_mac1 + c.decrypt_failed + c.handshake_rejected + c.unknown_index, 0u);
}

TEST_F(Interop, PeerStartsTheHandshakeAndUdpGoesBothWays) {
  Client client(clock);
  constexpr std::uint16_t kClientPort = 51999;
  ASSERT_TRUE(topo.start_peer(peer_key, public_key_of(client.key), kClientPort));
  // No endpoint on our side: the peer must start the handshake.
  ASSERT_TRUE(client.device->configure("private_key=" + test::hex(client.key.view()) +
                                       "\nlisten_port=" + std::to_string(kClientPort) +
                                       "\npublic_key=" + test::hex(peer_pub) +
                                       "\nallowed_ip=10.99.0.0/24\n"));
  ASSERT_TRUE(topo.in_client([&] { return static_cast<bool>(client.device->up()); }));
  client.start();

  // A datagram socket in the peer's namespace asks our side through the tunnel; our side answers
  // with UDP packets it builds itself.
  int sock = -1;
  ASSERT_TRUE(topo.in_peer([&] {
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 200000};
    return sock >= 0 && ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
  }));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  std::memcpy(&to.sin_addr, kClientTunnel.data(), 4);
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string question = "probe-" + std::to_string(i);
    bool got = false;
    // The first question waits for the handshake; wireguard-go stages it, so one send suffices,
    // but a lost datagram is sent again within the bound.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!got && std::chrono::steady_clock::now() < end) {
      ::sendto(sock, question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
      const auto until = std::chrono::steady_clock::now() + 1s;
      while (!got && std::chrono::steady_clock::now() < until) {
        for (const auto& p : client.packets.take()) {
          auto u = parse_udp4(p);
          if (!u || u->dst_port != 53 ||
              std::string(u->payload.begin(), u->payload.end()) != question)
            continue;
          const std::string answer = "answer-" + std::to_string(i);
          client.device->send_packet(
              build_udp4(kClientTunnel, 53, u->src, u->src_port,
                         {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()}));
        }
        char buf[64];
        const ssize_t n = ::recv(sock, buf, sizeof(buf), 0);
        got =
            n > 0 && std::string(buf, static_cast<std::size_t>(n)) == "answer-" + std::to_string(i);
      }
    }
    answered += got ? 1 : 0;
  }
  ::close(sock);
  EXPECT_EQ(answered, 5);
  const auto c = client.device->counters();
  EXPECT_EQ(c.initiations_sent, 0u);
  EXPECT_GE(c.responses_sent, 1u);
  const std::string handshake = topo.wg_show("latest-handshakes");
  EXPECT_FALSE(handshake.empty());
  EXPECT_NE(handshake, "0");
}

// The peer remembers the greatest initiation timestamp of our key: after a restart, an
// initiation labelled earlier is dropped, and one labelled later is answered.
TEST_F(Interop, PeerRefusesAnInitiationLabelledBeforeTheLastOne) {
  const std::int64_t base = (std::int64_t{1} << 31) * 1000000000LL;  // far after the system clock
  std::atomic<std::int64_t> label_ns{base};
  auto provider = [&]() -> Outcome<Tai64n> { return tai64n_label(label_ns.load()); };
  PrivateKey key = generate_private_key();
  const std::string config = "private_key=" + test::hex(key.view()) +
                             "\npublic_key=" + test::hex(peer_pub) + "\nendpoint=" + kPeerUplink +
                             ":" + std::to_string(kPeerPort) + "\nallowed_ip=10.99.0.0/24\n";
  ASSERT_TRUE(topo.start_peer(peer_key, public_key_of(key), std::nullopt));
  const std::uint8_t payload[8] = {};
  {
    Client first(clock, provider);
    ASSERT_TRUE(first.device->configure(config));
    ASSERT_TRUE(topo.in_client([&] { return static_cast<bool>(first.device->up()); }));
    first.start();
    first.device->send_packet(build_icmp_echo(kClientTunnel, kPeerTunnel, 1, 1, payload));
    ASSERT_TRUE(wait_for([&] { return first.completions.load() == 1; }, 10s));
  }
  // A restart whose clock went back: its initiations carry an older label.
  label_ns = base - 100LL * 1000000000LL;
  Client second(clock, provider);
  ASSERT_TRUE(second.device->configure(config));
  ASSERT_TRUE(topo.in_client([&] { return static_cast<bool>(second.device->up()); }));
  second.start();
  second.device->send_packet(build_icmp_echo(kClientTunnel, kPeerTunnel, 2, 1, payload));
  ASSERT_TRUE(wait_for([&] { return second.device->counters().initiations_sent == 1; }, 5s));
  // The peer answers an accepted initiation within milliseconds; a second is ample to tell.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(second.completions.load(), 0);
  // A label after the first run's: the retransmission is answered.
  label_ns = base + 1000000000LL;
  clock.advance(timing::kRekeyTimeout + 400ms);
  EXPECT_TRUE(wait_for([&] { return second.completions.load() == 1; }, 10s));
  EXPECT_TRUE(wait_for([&] { return !second.echoes().empty(); }, 10s));
}

}  // namespace
}  // namespace ovrim::engine::wireguard

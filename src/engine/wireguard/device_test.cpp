#include "engine/wireguard/device.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/wireguard/messages.hpp"
#include "engine/wireguard/packet_build.hpp"
#include "engine/wireguard/test_doubles.hpp"
#include "engine/wireguard/test_hex.hpp"

namespace ovrim::engine::wireguard {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::hex;
using test::MemoryBind;
using test::MemoryPackets;

const common::Ipv4Bytes kClientIp{10, 99, 0, 2};
const common::Ipv4Bytes kServerIp{10, 99, 0, 1};

Endpoint endpoint(std::uint8_t last, std::uint16_t port) {
  return {common::IpAddress::v4({192, 0, 2, last}), port};
}

struct Side {
  explicit Side(FakeClock& clock, std::uint32_t load_threshold = 64) {
    DeviceOptions o;
    o.clock = &clock;
    o.handshake_load_threshold = load_threshold;
    o.logger.verbose = [this](std::string_view s) { verbose.emplace_back(s); };
    o.timestamps = [this]() -> Outcome<Tai64n> {
      if (fail_timestamps) return Error::message("clock file unreadable");
      return tai64n_label(++timestamp_seconds * 1000000000LL);
    };
    device = std::make_unique<Device>(bind, packets, std::move(o));
  }
  PrivateKey key = generate_private_key();
  PublicKey pub = public_key_of(key);
  MemoryBind bind;
  MemoryPackets packets;
  std::vector<std::string> verbose;
  bool fail_timestamps = false;
  std::int64_t timestamp_seconds = 1700000000;
  std::unique_ptr<Device> device;
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(client, server, 0); }

  void configure(Side& c, Side& s, std::uint16_t client_keepalive) {
    ASSERT_TRUE(c.device->configure(
        "private_key=" + hex(c.key.view()) + "\npublic_key=" + hex(s.pub) +
        "\nendpoint=192.0.2.1:51820\nallowed_ip=10.99.0.0/24\n" +
        "persistent_keepalive_interval=" + std::to_string(client_keepalive) + "\n"));
    ASSERT_TRUE(s.device->configure("private_key=" + hex(s.key.view()) +
                                    "\nlisten_port=51820\npublic_key=" + hex(c.pub) +
                                    "\nallowed_ip=10.99.0.2/32\n"));
    ASSERT_TRUE(c.device->up());
    ASSERT_TRUE(s.device->up());
  }

  // Carries everything both sides sent until both are quiet; returns the datagrams moved.
  std::vector<test::SentDatagram> exchange(Side& c, Side& s) {
    std::vector<test::SentDatagram> moved;
    for (int round = 0; round < 20; ++round) {
      auto from_client = c.bind.take();
      auto from_server = s.bind.take();
      if (from_client.empty() && from_server.empty()) break;
      for (auto& d : from_client) {
        moved.push_back(d);
        s.device->receive_datagram(d.bytes, endpoint(2, 40000));
      }
      for (auto& d : from_server) {
        moved.push_back(d);
        c.device->receive_datagram(d.bytes, endpoint(1, 51820));
      }
    }
    return moved;
  }

  std::vector<std::uint8_t> ping(std::uint16_t seq, bool reply = false) {
    const std::uint8_t payload[24] = {1, 2, 3};
    return reply ? build_icmp_echo(kServerIp, kClientIp, 7, seq, payload, true)
                 : build_icmp_echo(kClientIp, kServerIp, 7, seq, payload);
  }

  FakeClock clock;
  Side client{clock};
  Side server{clock};
};

TEST_F(DeviceTest, HandshakeThenDataBothWays) {
  client.device->send_packet(ping(1));
  const auto moved = exchange(client, server);
  ASSERT_GE(moved.size(), 3u);
  EXPECT_EQ(moved[0].bytes.size(), initiation::kSize);
  EXPECT_EQ(moved[0].bytes[0], 1);
  EXPECT_EQ(moved[1].bytes.size(), response::kSize);
  EXPECT_EQ(moved[2].bytes[0], 4);
  // The staged ping arrives, padded to 16 bytes on the wire and trimmed again at the other end.
  auto got = server.packets.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ping(1));
  EXPECT_EQ(moved[2].bytes.size(), transport::kMinSize + 64);  // 52 bytes padded to 64
  EXPECT_EQ(client.verbose, std::vector<std::string>{std::string(kHandshakeCompleteMarker)});
  EXPECT_TRUE(server.verbose.empty());

  server.device->send_packet(ping(1, true));
  exchange(client, server);
  got = client.packets.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ping(1, true));
  EXPECT_EQ(client.device->counters().handshakes_completed, 1u);
  EXPECT_EQ(server.device->peer_status(client.pub)->endpoint, endpoint(2, 40000));
}

TEST_F(DeviceTest, MalformedAndHostileDatagramsAreDroppedAndCounted) {
  client.device->send_packet(ping(1));
  const auto moved = exchange(client, server);
  const auto initiation_bytes = moved[0].bytes;
  const auto transport_bytes = moved[2].bytes;
  server.packets.take();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t DeviceCounters::*counter;
  };
  auto with = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
    b[at] ^= v;
    return b;
  };
  auto resized = [](std::vector<std::uint8_t> b, std::size_t n) {
    b.resize(n);
    return b;
  };
  const std::vector<Case> cases = {
      {"empty", {}, &DeviceCounters::short_messages},
      {"three bytes", {1, 0, 0}, &DeviceCounters::short_messages},
      {"short initiation", resized(initiation_bytes, initiation::kSize - 1),
       &DeviceCounters::short_messages},
      {"long initiation", resized(initiation_bytes, initiation::kSize + 1),
       &DeviceCounters::oversized_messages},
      {"short transport", resized(transport_bytes, transport::kMinSize - 1),
       &DeviceCounters::short_messages},
      {"oversized", std::vector<std::uint8_t>(kMaxMessageSize + 1, 4),
       &DeviceCounters::oversized_messages},
      {"type 5", resized(std::vector<std::uint8_t>{5}, 40), &DeviceCounters::unknown_type},
      {"reserved byte set", with(initiation_bytes, 2, 1), &DeviceCounters::unknown_type},
      {"replayed initiation", initiation_bytes, &DeviceCounters::replayed_initiation},
      {"wrong mac1", with(initiation_bytes, initiation::kMac1, 1), &DeviceCounters::bad_mac1},
      {"unknown index", with(transport_bytes, transport::kReceiver, 0x5a),
       &DeviceCounters::unknown_index},
      {"replayed transport", transport_bytes, &DeviceCounters::replayed_transport},
      {"tampered transport", with(transport_bytes, transport::kPayload + 3, 1),
       &DeviceCounters::decrypt_failed},
  };
  for (const auto& c : cases) {
    const auto before = server.device->counters();
    auto bytes = c.bytes;
    server.device->receive_datagram(bytes, endpoint(2, 40000));
    const auto after = server.device->counters();
    EXPECT_EQ(after.*(c.counter), before.*(c.counter) + 1) << c.name;
    EXPECT_TRUE(server.packets.take().empty()) << c.name;
    EXPECT_TRUE(server.bind.take().empty()) << c.name;
  }
}

// Feeds mutations of real messages to a device that has a live session: nothing may crash, and
// nothing but the untouched message may come through.
TEST_F(DeviceTest, BoundedFuzzOfTheMessageParser) {
  client.device->send_packet(ping(1));
  const auto moved = exchange(client, server);
  server.packets.take();
  std::uint32_t state = 12345;
  auto rnd = [&state] {
    state = state * 1103515245 + 12345;
    return state >> 8;
  };
  for (int i = 0; i < 4000; ++i) {
    std::vector<std::uint8_t> b = moved[rnd() % moved.size()].bytes;
    const int edits = 1 + static_cast<int>(rnd() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rnd() % 4) {
        case 0:
          if (!b.empty()) b[rnd() % b.size()] ^= static_cast<std::uint8_t>(1 + rnd() % 255);
          break;
        case 1:
          b.resize(rnd() % (b.size() + 2));
          break;
        case 2:
          b.push_back(static_cast<std::uint8_t>(rnd()));
          break;
        default:
          if (!b.empty()) b[0] = static_cast<std::uint8_t>(rnd() % 6);
      }
    }
    server.device->receive_datagram(b, endpoint(2, 40000));
    client.device->receive_datagram(b, endpoint(1, 51820));
  }
  EXPECT_TRUE(server.packets.take().empty());
  EXPECT_TRUE(client.packets.take().empty());
}

TEST_F(DeviceTest, FailedTimestampMeansNoInitiation) {
  client.fail_timestamps = true;
  client.device->send_packet(ping(1));
  EXPECT_TRUE(client.bind.take().empty());
  EXPECT_EQ(client.device->counters().initiation_failed, 1u);
  // Once the timestamp source works again, the next attempt goes out.
  client.fail_timestamps = false;
  clock.advance(timing::kRekeyTimeout);
  client.device->send_packet(ping(2));
  exchange(client, server);
  EXPECT_EQ(server.packets.take().size(), 2u);
}

TEST_F(DeviceTest, UnderLoadTheResponderDemandsACookie) {
  Side c(clock);
  Side s(clock, 0);  // every handshake message counts as load
  configure(c, s, 0);
  c.device->send_packet(ping(1));
  auto moved = exchange(c, s);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[1].bytes[0], 3);  // a cookie reply, no response
  EXPECT_EQ(c.device->counters().cookie_replies_accepted, 1u);
  EXPECT_EQ(s.device->counters().cookie_replies_sent, 1u);
  // The retransmission carries MAC2 from the cookie and is answered.
  clock.advance(timing::kRekeyTimeout + 400ms);
  c.device->tick();
  exchange(c, s);
  EXPECT_EQ(c.device->counters().handshakes_completed, 1u);
  EXPECT_EQ(s.packets.take().size(), 1u);
}

TEST_F(DeviceTest, PersistentKeepaliveAtTheSetInterval) {
  Side c(clock);
  Side s(clock);
  configure(c, s, 25);
  exchange(c, s);  // the keepalive on start brings the handshake
  ASSERT_EQ(c.device->counters().handshakes_completed, 1u);
  const auto sent = c.device->counters().keepalives_sent;
  clock.advance(24s);
  c.device->tick();
  EXPECT_EQ(c.device->counters().keepalives_sent, sent);
  clock.advance(1s);
  c.device->tick();
  EXPECT_EQ(c.device->counters().keepalives_sent, sent + 1);
  const auto out = c.bind.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes.size(), transport::kMinSize);
}

TEST_F(DeviceTest, PassiveKeepaliveAfterReceivedDataAndNoReply) {
  client.device->send_packet(ping(1));
  exchange(client, server);
  const auto sent = server.device->counters().keepalives_sent;
  clock.advance(timing::kKeepaliveTimeout - 1s);
  server.device->tick();
  EXPECT_EQ(server.device->counters().keepalives_sent, sent);
  clock.advance(1s);
  server.device->tick();
  EXPECT_EQ(server.device->counters().keepalives_sent, sent + 1);
}

TEST_F(DeviceTest, InitiatorRekeysAfterRekeyTimeAndRejectsOldKeys) {
  client.device->send_packet(ping(1));
  exchange(client, server);
  server.packets.take();
  clock.advance(timing::kRekeyAfterTime - 1s);
  client.device->send_packet(ping(2));
  auto moved = exchange(client, server);
  EXPECT_EQ(client.device->counters().initiations_sent, 1u);
  clock.advance(1s);
  client.device->send_packet(ping(3));
  moved = exchange(client, server);
  EXPECT_EQ(client.device->counters().initiations_sent, 2u);
  EXPECT_EQ(client.device->counters().handshakes_completed, 2u);
  EXPECT_EQ(server.packets.take().size(), 2u);

  // A transport message of a keypair older than the reject time is refused.
  client.device->send_packet(ping(4));
  auto late = client.bind.take();
  ASSERT_EQ(late.size(), 1u);
  clock.advance(timing::kRejectAfterTime);
  server.device->receive_datagram(late[0].bytes, endpoint(2, 40000));
  EXPECT_EQ(server.device->counters().expired_keypair, 1u);
}

TEST_F(DeviceTest, HandshakeRetransmitsThenGivesUp) {
  client.device->send_packet(ping(1));
  EXPECT_EQ(client.bind.take().size(), 1u);
  clock.advance(timing::kRekeyTimeout - 1ms);
  client.device->tick();
  EXPECT_TRUE(client.bind.take().empty());
  for (int attempt = 0; attempt < timing::kMaxHandshakeAttempts; ++attempt) {
    clock.advance(timing::kRekeyTimeout + 400ms);
    client.device->tick();
    EXPECT_EQ(client.bind.take().size(), 1u) << attempt;
  }
  clock.advance(timing::kRekeyTimeout + 400ms);
  client.device->tick();
  EXPECT_TRUE(client.bind.take().empty());
  EXPECT_EQ(client.device->counters().staged_dropped, 1u);
}

TEST_F(DeviceTest, PacketsOutsideTheAllowedIpsAreRefused) {
  client.device->send_packet(ping(1));
  exchange(client, server);
  server.packets.take();
  // The server sends to an address no peer owns: no route.
  server.device->send_packet(build_icmp_echo(kServerIp, {10, 98, 0, 9}, 1, 1, {}));
  EXPECT_EQ(server.device->counters().no_route, 1u);
  // The client claims a source outside what the server allows for it.
  client.device->send_packet(build_icmp_echo({10, 99, 0, 3}, kServerIp, 1, 1, {}));
  exchange(client, server);
  EXPECT_EQ(server.device->counters().allowed_ip_mismatch, 1u);
  EXPECT_TRUE(server.packets.take().empty());
}

TEST_F(DeviceTest, Ipv6PacketsFollowTheAllowedIps) {
  ASSERT_TRUE(
      client.device->configure("public_key=" + hex(server.pub) + "\nallowed_ip=fd00::/64\n"));
  ASSERT_TRUE(
      server.device->configure("public_key=" + hex(client.pub) + "\nallowed_ip=fd00::2/128\n"));
  // A minimal IPv6 packet: version 6, payload length 4, next header 59 (none), hop limit 64.
  std::vector<std::uint8_t> packet(44, 0);
  packet[0] = 0x60;
  packet[5] = 4;
  packet[6] = 59;
  packet[7] = 64;
  packet[8] = 0xfd;
  packet[23] = 2;  // source fd00::2
  packet[24] = 0xfd;
  packet[39] = 1;  // destination fd00::1
  client.device->send_packet(packet);
  exchange(client, server);
  auto got = server.packets.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], packet);
  // The same packet with a source the server does not allow for this peer.
  packet[23] = 3;
  client.device->send_packet(packet);
  exchange(client, server);
  EXPECT_TRUE(server.packets.take().empty());
  EXPECT_EQ(server.device->counters().allowed_ip_mismatch, 1u);
}

TEST_F(DeviceTest, ConfigurationAddsUpdatesAndRemovesPeers) {
  const PublicKey other = public_key_of(generate_private_key());
  // update_only never creates a peer.
  ASSERT_TRUE(client.device->configure("public_key=" + hex(other) + "\nupdate_only=true\n"));
  EXPECT_FALSE(client.device->peer_status(other));
  ASSERT_TRUE(
      client.device->configure("public_key=" + hex(other) + "\npersistent_keepalive_interval=7\n"));
  EXPECT_EQ(client.device->peer_status(other)->persistent_keepalive, 7);
  ASSERT_TRUE(client.device->configure("public_key=" + hex(other) + "\nremove=true\n"));
  EXPECT_FALSE(client.device->peer_status(other));
  // A bad line applies nothing, not even the lines before it.
  EXPECT_FALSE(client.device->configure("public_key=" + hex(other) + "\nallowed_ip=10.0.0.0/40\n"));
  EXPECT_FALSE(client.device->peer_status(other));
  // replace_peers drops the server peer with its session: packets find no route any more.
  client.device->send_packet(ping(1));
  exchange(client, server);
  ASSERT_TRUE(client.device->configure(std::string("replace_peers=true\n")));
  EXPECT_FALSE(client.device->peer_status(server.pub));
  client.device->send_packet(ping(2));
  EXPECT_EQ(client.device->counters().no_route, 1u);
  EXPECT_TRUE(client.bind.take().empty());
}

TEST(Tai64n, LabelClearsTheLowNanosecondBits) {
  const auto label = tai64n_label(1700000000LL * 1000000000LL + 123456789);
  // 2^62 + 10 + 1700000000 = 0x400000006553f10a; 123456789 = 0x075bcd15 -> 0x07000000.
  EXPECT_EQ(hex(label), "400000006553f10a07000000");
}

}  // namespace
}  // namespace ovrim::engine::wireguard

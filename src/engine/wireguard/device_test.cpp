#include "engine/wireguard/device.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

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
  explicit Side(FakeClock& clock, std::uint32_t load_threshold = 64, std::size_t workers = 0) {
    DeviceOptions o;
    o.clock = &clock;
    o.crypto_workers = workers;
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
      // A counter not seen yet, so that the packet gets as far as its tag.
      {"tampered transport",
       with(with(transport_bytes, transport::kCounter, 0x40), transport::kPayload + 3, 1),
       &DeviceCounters::decrypt_failed},
      {"transport under another counter", with(transport_bytes, transport::kCounter, 0x41),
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

// Both sides seal and open on four worker threads; datagrams and packets come out asynchronously.
class ParallelDeviceTest : public DeviceTest {
 protected:
  void SetUp() override {
    configure(pclient, pserver, 0);
    // The handshake itself runs synchronously; the staged ping leaves through the workers.
    pclient.device->send_packet(ping(1));
    auto init = pclient.bind.take();
    ASSERT_EQ(init.size(), 1u);
    pserver.device->receive_datagram(init[0].bytes, endpoint(2, 40000));
    auto resp = pserver.bind.take();
    ASSERT_EQ(resp.size(), 1u);
    pclient.device->receive_datagram(resp[0].bytes, endpoint(1, 51820));
    auto first = collect(pclient.bind, 1);
    ASSERT_EQ(first.size(), 1u);
    pserver.device->receive_datagram(first[0].bytes, endpoint(2, 40000));
    ASSERT_EQ(written(pserver.packets, 1).size(), 1u);
  }

  // Waits (bounded) until `n` datagrams were sent; returns what was sent by then.
  static std::vector<test::SentDatagram> collect(MemoryBind& bind, std::size_t n) {
    std::vector<test::SentDatagram> out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      for (auto& d : bind.take()) out.push_back(std::move(d));
      if (out.size() < n) std::this_thread::sleep_for(1ms);
    }
    return out;
  }
  static std::vector<std::vector<std::uint8_t>> written(MemoryPackets& packets, std::size_t n) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      for (auto& p : packets.take()) out.push_back(std::move(p));
      if (out.size() < n) std::this_thread::sleep_for(1ms);
    }
    return out;
  }

  // `n` pings from the client, sealed in batches as a TUN reader hands them over.
  std::vector<std::vector<std::uint8_t>> send_pings(std::uint16_t first, std::size_t n) {
    std::vector<std::vector<std::uint8_t>> pings;
    for (std::size_t i = 0; i < n; ++i)
      pings.push_back(ping(static_cast<std::uint16_t>(first + i)));
    for (std::size_t i = 0; i < n; i += 32) {
      std::vector<PacketBuffer> batch;
      for (std::size_t j = i; j < std::min(n, i + 32); ++j)
        batch.push_back({pings[j], pings[j].size()});
      pclient.device->send_packets(batch);
    }
    return pings;
  }

  Side pclient{clock, 64, 4};
  Side pserver{clock, 64, 4};
};

TEST_F(ParallelDeviceTest, PacketsKeepTheirOrderThroughParallelSealingAndOpening) {
  constexpr std::size_t kCount = 3000;  // more than the jobs in flight at once
  const auto pings = send_pings(2, kCount);
  const auto sent = collect(pclient.bind, kCount);
  ASSERT_EQ(sent.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    // Counter 0 carried the first ping; the wire order is the counter order.
    ASSERT_EQ(load_le64(sent[i].bytes.data() + transport::kCounter), i + 1) << i;
  }
  for (const auto& d : sent) {
    auto bytes = d.bytes;
    pserver.device->receive_datagram(bytes, endpoint(2, 40000));
  }
  const auto got = written(pserver.packets, kCount);
  ASSERT_EQ(got.size(), kCount);
  EXPECT_TRUE(got == pings);
  const auto counters = pserver.device->counters();
  EXPECT_EQ(counters.crypto_backlog_full, 0u);
  EXPECT_EQ(counters.replayed_transport, 0u);
  // Everything the client sent but its initiation arrived and was counted.
  EXPECT_EQ(pclient.device->peer_status(pserver.pub)->tx_bytes,
            initiation::kSize + pserver.device->peer_status(pclient.pub)->rx_bytes);
}

// Copies of a packet pass the early window check together and are opened on different workers;
// the window, updated in arrival order after authentication, still lets only the first through.
// A forged packet under a far-ahead counter fails its tag and does not move the window.
TEST_F(ParallelDeviceTest, ReplaysAreRefusedWhenCopiesAreOpenedOnDifferentWorkers) {
  constexpr std::size_t kCount = 200;
  const auto pings = send_pings(2, kCount);
  const auto sent = collect(pclient.bind, kCount);
  ASSERT_EQ(sent.size(), kCount);

  auto forged = sent.back().bytes;
  store_le64(forged.data() + transport::kCounter, 1u << 20);
  pserver.device->receive_datagram(forged, endpoint(6, 666));

  std::size_t copies = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    auto original = sent[i].bytes;
    pserver.device->receive_datagram(original, endpoint(2, 40000));
    auto again = sent[i].bytes;
    pserver.device->receive_datagram(again, endpoint(2, 40000));
    ++copies;
    if (i >= 5) {
      auto older = sent[i - 5].bytes;
      pserver.device->receive_datagram(older, endpoint(2, 40000));
      ++copies;
    }
  }
  const auto got = written(pserver.packets, kCount);
  ASSERT_EQ(got.size(), kCount);
  EXPECT_TRUE(got == pings);
  // Every copy is counted, whether the early check or the in-order check caught it.
  std::uint64_t replayed = 0;
  for (int i = 0; i < 30000 && replayed < copies; ++i) {
    replayed = pserver.device->counters().replayed_transport;
    if (replayed < copies) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(replayed, copies);
  EXPECT_EQ(pserver.device->counters().decrypt_failed, 1u);
  EXPECT_TRUE(pserver.packets.take().empty());
  // The forged sender never became the peer's endpoint.
  EXPECT_EQ(pserver.device->peer_status(pclient.pub)->endpoint, endpoint(2, 40000));
}

TEST(Tai64n, LabelClearsTheLowNanosecondBits) {
  const auto label = tai64n_label(1700000000LL * 1000000000LL + 123456789);
  // 2^62 + 10 + 1700000000 = 0x400000006553f10a; 123456789 = 0x075bcd15 -> 0x07000000.
  EXPECT_EQ(hex(label), "400000006553f10a07000000");
}

}  // namespace
}  // namespace ovrim::engine::wireguard

#include "platform/tun/offload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ovrim::platform::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return (std::uint32_t{be16(p)} << 16) | be16(p + 2); }

// Sums 16-bit words; a correct checksum over its covered bytes sums to 0xffff.
std::uint32_t fold(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  if (n % 2 == 1) sum += std::uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// Whether the transport checksum of an IPv4/IPv6 packet (protocol `proto`, header at `at`) holds.
bool transport_checksum_ok(const Bytes& p, std::size_t at, std::uint8_t proto) {
  const bool v4 = (p[0] >> 4) == 4;
  std::uint32_t sum = v4 ? fold(p.data() + 12, 8) : fold(p.data() + 8, 32);
  sum += proto + static_cast<std::uint32_t>(p.size() - at);
  return fold(p.data() + at, p.size() - at, sum) == 0xffff;
}

Bytes header(std::uint8_t flags, std::uint8_t gso, std::uint16_t hdr_len, std::uint16_t gso_size,
             std::uint16_t start, std::uint16_t offset) {
  Bytes h(kOffloadHeaderSize);
  h[0] = flags;
  h[1] = gso;
  std::memcpy(h.data() + 2, &hdr_len, 2);
  std::memcpy(h.data() + 4, &gso_size, 2);
  std::memcpy(h.data() + 6, &start, 2);
  std::memcpy(h.data() + 8, &offset, 2);
  return h;
}

// An IPv4 or IPv6 TCP packet with a 32-byte TCP header (options), the given flags and payload;
// checksums left as the system leaves them for offload (not filled).
Bytes tcp_packet(bool v4, std::size_t payload, std::uint8_t flags) {
  const std::size_t ip = v4 ? 20 : 40;
  Bytes p(ip + 32 + payload);
  if (v4) {
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[4] = 0x12;  // id 0x1234
    p[5] = 0x34;
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t a[8] = {10, 99, 0, 2, 10, 99, 0, 1};
    std::memcpy(p.data() + 12, a, 8);
  } else {
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>((p.size() - 40) >> 8);
    p[5] = static_cast<std::uint8_t>(p.size() - 40);
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 2;
    p[24] = 0xfd;
    p[39] = 1;
  }
  std::uint8_t* t = p.data() + ip;
  t[0] = 0xc0;  // ports 49152 -> 5201
  t[3] = 0x51;
  t[2] = 0x14;
  t[4] = 0xff;  // sequence 0xfffff000: the cut wraps it
  t[5] = 0xff;
  t[6] = 0xf0;
  t[12] = 8 << 4;
  t[13] = flags;
  for (std::size_t i = 0; i < payload; ++i) p[ip + 32 + i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

std::vector<Bytes> cut(Bytes read) {
  OffloadReader r;
  std::vector<Bytes> out;
  if (!r.load(read)) return out;
  Bytes buf(65535);
  while (const std::size_t n = r.next(buf)) out.emplace_back(buf.begin(), buf.begin() + n);
  return out;
}

TEST(OffloadReader, CutsLargeTcpSegmentsIntoPacketsWithTheirOwnHeadersAndChecksums) {
  for (const bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    const std::size_t ip = v4 ? 20 : 40;
    const std::size_t payload = 3000;                               // 1340 + 1340 + 320
    const Bytes big = tcp_packet(v4, payload, 0x80 | 0x18 | 0x01);  // CWR, ACK+PSH, FIN
    Bytes read = header(
        OffloadHeader::kNeedsChecksum, v4 ? OffloadHeader::kGsoTcp4 : OffloadHeader::kGsoTcp6,
        static_cast<std::uint16_t>(ip + 32), 1340, static_cast<std::uint16_t>(ip), 16);
    read.insert(read.end(), big.begin(), big.end());
    const auto packets = cut(read);
    ASSERT_EQ(packets.size(), 3u);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& p = packets[i];
      const std::size_t chunk = i < 2 ? 1340 : 320;
      ASSERT_EQ(p.size(), ip + 32 + chunk);
      if (v4) {
        EXPECT_EQ(be16(p.data() + 2), p.size());
        EXPECT_EQ(be16(p.data() + 4), 0x1234 + i);
        EXPECT_EQ(fold(p.data(), 20), 0xffff) << "IPv4 header checksum";
      } else {
        EXPECT_EQ(be16(p.data() + 4), p.size() - 40);
      }
      const std::uint8_t* t = p.data() + ip;
      EXPECT_EQ(be32(t + 4), static_cast<std::uint32_t>(0xfffff000u + offset));
      // FIN and PSH only on the last packet, CWR only on the first; ACK on all.
      const std::uint8_t want = (i == 0 ? 0x80 : 0) | 0x10 | (i == 2 ? 0x09 : 0);
      EXPECT_EQ(t[13], want);
      EXPECT_EQ(0, std::memcmp(t + 32, big.data() + ip + 32 + offset, chunk));
      EXPECT_EQ(0, std::memcmp(t + 14, big.data() + ip + 14, 2)) << "window kept";
      EXPECT_TRUE(transport_checksum_ok(p, ip, 6));
      offset += chunk;
    }
  }
}

TEST(OffloadReader, FinishesAChecksumLeftToTheDeviceAndPassesOthersUnchanged) {
  // A UDP datagram whose checksum field holds the pseudo header's sum, as the system leaves it.
  Bytes p = {0x45, 0,    0, 31, 0, 1,  0, 0, 64,  17,  0,  0, 10, 99, 0, 2, 10, 99, 0, 1,  // IPv4
             0x13, 0x88, 0, 53, 0, 11, 0, 0, 'a', 'b', 'c'};                               // UDP
  std::uint32_t pseudo = fold(p.data() + 12, 8) + 17 + 11;
  while (pseudo >> 16) pseudo = (pseudo & 0xffff) + (pseudo >> 16);
  p[26] = static_cast<std::uint8_t>(pseudo >> 8);
  p[27] = static_cast<std::uint8_t>(pseudo);
  Bytes read = header(OffloadHeader::kNeedsChecksum, OffloadHeader::kGsoNone, 0, 0, 20, 6);
  read.insert(read.end(), p.begin(), p.end());
  auto packets = cut(read);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(transport_checksum_ok(packets[0], 20, 17));
  EXPECT_EQ(Bytes(packets[0].begin(), packets[0].begin() + 26), Bytes(p.begin(), p.begin() + 26));

  // Nothing to do: the packet comes out as it went in.
  Bytes plain = header(0, OffloadHeader::kGsoNone, 0, 0, 0, 0);
  plain.insert(plain.end(), p.begin(), p.end());
  packets = cut(plain);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], p);
}

TEST(OffloadReader, DropsMalformedOrUnofferedReadsWhole) {
  const Bytes big = tcp_packet(true, 3000, 0x10);
  auto with = [&](Bytes h, Bytes packet) {
    h.insert(h.end(), packet.begin(), packet.end());
    return h;
  };
  const Bytes six = tcp_packet(false, 100, 0x10);
  Bytes bad_offset = big;
  bad_offset[20 + 12] = 0xf0;  // a TCP header longer than the packet's headers allow
  const struct {
    const char* name;
    Bytes read;
  } cases[] = {
      {"shorter than the header", Bytes(kOffloadHeaderSize - 1)},
      {"UDP segmentation, never offered", with(header(1, 5, 28, 1000, 20, 6), big)},
      {"segment size 0", with(header(1, OffloadHeader::kGsoTcp4, 52, 0, 20, 16), big)},
      {"IPv6 packet under the IPv4 kind",
       with(header(1, OffloadHeader::kGsoTcp4, 72, 100, 40, 16), six)},
      {"TCP header beyond the packet", with(header(1, OffloadHeader::kGsoTcp4, 52, 1000, 20, 16),
                                            Bytes(big.begin(), big.begin() + 30))},
      {"checksum field beyond the packet",
       with(header(1, OffloadHeader::kGsoNone, 0, 0, 20, 200), six)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OffloadReader r;
    Bytes read = c.read;
    EXPECT_FALSE(r.load(read));
    EXPECT_TRUE(r.empty());
    Bytes buf(2048);
    EXPECT_EQ(r.next(buf), 0u);
  }
  // A TCP header length running past the packet.
  Bytes cut_short(bad_offset.begin(), bad_offset.begin() + 60);
  OffloadReader r;
  Bytes past = with(header(1, OffloadHeader::kGsoTcp4, 52, 1000, 20, 16), cut_short);
  EXPECT_FALSE(r.load(past));
  // A buffer too small for the next packet ends the read instead of cutting a packet short.
  Bytes read = with(header(1, OffloadHeader::kGsoTcp4, 52, 1340, 20, 16), big);
  ASSERT_TRUE(r.load(read));
  Bytes small(100);
  EXPECT_EQ(r.next(small), 0u);
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace ovrim::platform::tun

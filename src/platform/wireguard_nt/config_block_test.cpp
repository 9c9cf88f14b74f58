/*
 * Checks the configuration buffer against literal bytes, by reading it back, and by damaging it.
 * The tests start from written(), which builds a buffer for fixed keys and a given endpoint and
 * returns it as a vector that can be altered or cut. The literal dumps matter beside the round
 * trip: a wrong offset shared by writer and parser would survive reading back, but not a
 * comparison with fixed bytes. The refusal cases change one byte or the length of a good buffer.
 */
#include "platform/wireguard_nt/config_block.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.hpp"

namespace ovrim::platform::wireguard_nt {
namespace {

// Two digits make one byte. The i + 1 bound holds for empty text and ignores a last digit without
// a partner.
std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(common::hex_digit_value(text[i]) * 16 +
                                            common::hex_digit_value(text[i + 1])));
  }
  return out;
}

// The two keys repeat different bytes, so a swapped or shifted key shows at once in a dump. They
// live at namespace scope because TunnelPeer holds spans into them, not copies.
const Key32 kPrivate = [] {
  Key32 k;
  k.fill(0x11);
  return k;
}();
const Key32 kPublic = [] {
  Key32 k;
  k.fill(0x22);
  return k;
}();

// The endpoint must be a valid address, since the parse result is dereferenced unchecked. Port
// 51820 appears in the dumps as ca6c.
std::vector<std::uint8_t> written(const char* endpoint) {
  const auto block = write_config_block({kPrivate, kPublic, *common::parse_ip(endpoint), 51820});
  return {block.bytes.begin(), block.bytes.end()};
}

// Interface flags 10 (private key, replace peers), the private key at 6, one peer; the peer's
// flags 45 (public key, keepalive, endpoint, replace allowed IPs) at 80, its public key at 88,
// keepalive 25 at 152, the endpoint at 156 (family, port in network order, address), two allowed
// IPs at 208; 0.0.0.0/0 (family 2) at 216 and ::/0 (family 23) at 240.
TEST(NtConfigBlock, IPv4PeerMatchesThePublishedLayoutByteForByte) {
  // Each row is 24 bytes and the number beside it is the offset of its first byte; 11 rows make
  // 264. In the row at 144, the keepalive 1900 is at 152, family 0200 at 156, port ca6c at 158 and
  // address cb007105 at 160.
  const std::string expected =
      "0a0000000000111111111111111111111111111111111111"   // 0
      "111111111111111111111111111100000000000000000000"   // 24
      "000000000000000000000000000000000000000000000000"   // 48
      "01000000000000002d000000000000002222222222222222"   // 72
      "222222222222222222222222222222222222222222222222"   // 96
      "000000000000000000000000000000000000000000000000"   // 120
      "0000000000000000190000000200ca6ccb00710500000000"   // 144
      "000000000000000000000000000000000000000000000000"   // 168
      "000000000000000000000000000000000200000000000000"   // 192
      "000000000000000000000000000000000200000000000000"   // 216
      "000000000000000000000000000000001700000000000000";  // 240
  EXPECT_EQ(written("203.0.113.5"), unhex(expected));
}

TEST(NtConfigBlock, IPv6PeerPutsTheAddressAfterTheFlowInformation) {
  // Differs from the IPv4 dump only in the endpoint: family 1700 at 156, the port at 158, four
  // zero bytes of flow information at 160, and the address from 164 to 179.
  const std::string expected =
      "0a0000000000111111111111111111111111111111111111"   // 0
      "111111111111111111111111111100000000000000000000"   // 24
      "000000000000000000000000000000000000000000000000"   // 48
      "01000000000000002d000000000000002222222222222222"   // 72
      "222222222222222222222222222222222222222222222222"   // 96
      "000000000000000000000000000000000000000000000000"   // 120
      "0000000000000000190000001700ca6c0000000020010db8"   // 144
      "000000000000000000000005000000000000000000000000"   // 168
      "000000000000000000000000000000000200000000000000"   // 192
      "000000000000000000000000000000000200000000000000"   // 216
      "000000000000000000000000000000001700000000000000";  // 240
  EXPECT_EQ(written("2001:db8::5"), unhex(expected));
}

TEST(NtConfigBlock, ParsesBackWhatWasWritten) {
  for (const char* endpoint : {"203.0.113.5", "2001:db8::5"}) {
    const auto bytes = written(endpoint);
    const auto parsed = parse_config_block(bytes);
    ASSERT_TRUE(parsed) << endpoint;
    EXPECT_EQ(parsed->interface_flags, kInterfaceHasPrivateKey | kInterfaceReplacePeers);
    EXPECT_EQ(parsed->private_key, kPrivate);
    EXPECT_EQ(parsed->peer_count, 1u);
    EXPECT_EQ(parsed->peer_flags, 45u);
    EXPECT_EQ(parsed->public_key, kPublic);
    EXPECT_EQ(parsed->persistent_keepalive, 25);
    EXPECT_EQ(parsed->endpoint, common::parse_ip(endpoint));
    EXPECT_EQ(parsed->endpoint_port, 51820);
    ASSERT_EQ(parsed->allowed_ips.size(), 2u);
    EXPECT_EQ(parsed->allowed_ips[0].address, *common::parse_ip("0.0.0.0"));
    EXPECT_EQ(parsed->allowed_ips[1].address, *common::parse_ip("::"));
    EXPECT_EQ(parsed->allowed_ips[1].prefix_length, 0);
  }
}

TEST(NtConfigBlock, ReadsTheLastHandshakeTheDriverFillsIn) {
  auto bytes = written("203.0.113.5");
  // The writer leaves the field zero, which stands for no handshake yet.
  EXPECT_EQ(last_handshake_of(bytes), 0u);
  set_last_handshake(bytes, 0x0102030405060708ULL);
  // 80 + 120 = 200 is the lowest byte of the value and 207 the highest.
  EXPECT_EQ(bytes[200], 0x08);  // little-endian at the peer's offset 120
  EXPECT_EQ(bytes[207], 0x01);
  EXPECT_EQ(last_handshake_of(bytes), 0x0102030405060708ULL);
  EXPECT_EQ(parse_config_block(bytes)->last_handshake, 0x0102030405060708ULL);
}

TEST(NtConfigBlock, RefusesBuffersThatDoNotHoldWhatTheirCountsAnnounce) {
  const auto good = written("203.0.113.5");
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t at;
    std::uint8_t value;
  };
  // The cut cases rewrite byte 0 with the value it already has, so only the length changes, each
  // time to one byte less than needed. Offset 72 is the low byte of the peer count; 232 and 234
  // are the family and prefix of the first allowed IP (216 + 16 and 216 + 18).
  const std::vector<Case> cases{
      {"cut inside the interface", 79, 0, 0x0a},
      {"cut inside the peer", 215, 0, 0x0a},
      {"cut inside the second allowed IP", 263, 0, 0x0a},
      {"two peers", 264, 72, 2},
      {"an allowed IP of family 0", 264, 232, 0},
      {"an IPv4 allowed IP of /33", 264, 234, 33},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    // The byte is set before the cut, while the buffer still has its full length.
    bytes[c.at] = c.value;
    bytes.resize(c.size);
    EXPECT_FALSE(parse_config_block(bytes)) << c.what;
  }
  auto no_peer = good;
  // Clearing the low byte turns the count of 1 into 0, and then the 80 bytes of the interface
  // alone are a complete buffer.
  no_peer[72] = 0;
  no_peer.resize(80);
  ASSERT_TRUE(parse_config_block(no_peer));
  EXPECT_EQ(last_handshake_of(no_peer), 0u);
}

}  // namespace
}  // namespace ovrim::platform::wireguard_nt

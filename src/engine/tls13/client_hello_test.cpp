// The ClientHello byte for byte with fixed inputs, its padding rule, and the per-connection values.

#include "engine/tls13/client_hello.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine/tls13/test_hex.hpp"
#include "engine/tls13/wire.hpp"

namespace ovrim::engine::tls13 {
namespace {

using test::hex;

// Repeats a two-digit hex string, so `n` counts bytes of the hello and not characters.
std::string run(const char* byte, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += byte;
  return out;
}

// Random, session id and key share count up from 0x00, 0x20 and 0x40, so a swapped or shifted
// field shows in the hex. `extension_order` stays empty, which selects the canonical order, and
// the ALPN list keeps its default.
ClientHelloParams fixed_params() {
  ClientHelloParams p;
  for (std::size_t i = 0; i < 32; ++i) {
    p.random[i] = static_cast<std::uint8_t>(i);
    p.session_id[i] = static_cast<std::uint8_t>(0x20 + i);
    p.x25519_public[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  p.server_name = "a.example";
  p.grease = {0x0a0a, 0x0a0a, 0x0a0a, 0x1a1a, 0x0a0a, 0x0a0a};
  p.ech.config_id = 7;
  p.ech.enc.fill(0x11);
  p.ech.payload.assign(144, 0x22);
  return p;
}

// Pins field order, nested lengths and padding together. The extensions block is 0x0193 = 403
// bytes; with the 105 bytes of body before it that makes 508, and the 4-byte message header brings
// the hello to 512.
TEST(ClientHello, FixedInputsGiveTheseExactBytes) {
  const std::string expected =
      std::string(
          "01"
          "0001fc"  // client_hello, 508 bytes
          "0303"
          "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
          "20"
          "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
          "0020"
          "0a0a"
          "1301"
          "1302"
          "1303"
          "c02b"
          "c02f"
          "c02c"
          "c030"
          "cca9"
          "cca8"
          "c013"
          "c014"
          "009c"
          "009d"
          "002f"
          "0035"
          "0100"
          "0193"
          "0a0a0000"                              // GREASE
          "0000000e000c000009612e6578616d706c65"  // server_name
          "00170000"                              // extended_master_secret
          "ff01000100"                            // renegotiation_info
          "000a000a00080a0a001d00170018"          // supported_groups
          "000b00020100"                          // ec_point_formats
          "00230000"                              // session_ticket
          "0010000e000c02683208687474702f312e31"  // ALPN h2, http/1.1
          "000500050100000000"                    // status_request
          "000d001a0018"
          "0a0a"
          "090409050906"
          "0403080404010503080505010806"
          "0601"                            // signature_algorithms
          "00120000"                        // signed_certificate_timestamp
          "0033002b00290a0a000100001d0020"  // key_share: GREASE, X25519
          "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
          "002d00020101"            // psk_key_exchange_modes
          "002b0007060a0a03040303"  // supported_versions
          "001b0003020002"          // compress_certificate brotli
          "44cd00050003026832"      // application_settings h2
          "fe0d00ba"
          "00"
          "0001"
          "0001"
          "07"
          "0020") +  // ECH GREASE
      run("11", 32) +
      "0090" + run("22", 144) +
      "1a1a000100"  // GREASE, one zero byte
      "00150008" +
      run("00", 8);  // padding to 512 bytes
  EXPECT_EQ(hex(build_client_hello(fixed_params())), expected);
}

// Steers the unpadded length through the ECH extension alone. With a 144-byte payload it takes 190
// bytes including its header, so switching it off brings 500 down to 310, and a 240-byte payload
// brings it up to 596.
TEST(ClientHello, PadsOnlyHellosBetween256And512Bytes) {
  struct Case {
    std::size_t ech_payload;
    bool ech;
    std::size_t size;
    std::size_t padding;  // bytes of the padding extension's body, 0 for none
  };
  const Case cases[] = {
      {144, true, 512, 8},   // 500 bytes unpadded
      {0, false, 512, 198},  // 310 bytes unpadded
      {240, true, 596, 0},   // already past 512
      {155, true, 511, 0},   // 511: one byte short; a lone extension header cannot fit, so 1
  };
  for (const auto& c : cases) {
    auto p = fixed_params();
    p.ech_grease_enabled = c.ech;
    p.ech.payload.assign(c.ech_payload, 0x22);
    const auto hello = build_client_hello(p);
    SCOPED_TRACE(c.ech_payload);
    // For this row `size` and `padding` are not compared: 511 is the length before padding, and
    // the checks below use literal values instead.
    if (c.ech_payload == 155) {
      // 511 unpadded: the padding extension still has to be there, with one byte.
      EXPECT_EQ(hello.size(), 511u + 5u);
      EXPECT_EQ(hex(std::vector<std::uint8_t>(hello.end() - 5, hello.end())), "0015000100");
      continue;
    }
    EXPECT_EQ(hello.size(), c.size);
    // Looks for the padding header, type and length, right before the last `c.padding` bytes; for
    // 198 that is 001500c6. With a padding of 0 it reads the last four bytes, which belong to the
    // closing GREASE extension and do not match. The size test comes first so that the iterators
    // cannot run in front of the buffer.
    const bool padded =
        hello.size() >= 4 + c.padding &&
        hex(std::vector<std::uint8_t>(hello.end() - static_cast<long>(c.padding) - 4,
                                      hello.end() - static_cast<long>(c.padding))) ==
            "0015" + hex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.padding >> 8),
                                                   static_cast<std::uint8_t>(c.padding)});
    EXPECT_EQ(padded, c.padding != 0);
  }
}

// The extension types of a hello in sending order.
std::vector<std::uint16_t> extension_types(const std::vector<std::uint8_t>& hello) {
  // Skips the 4-byte message header, then walks the fixed fields in sending order: version,
  // random, session id, cipher suites and compression methods. What is left has to be the
  // extensions block.
  Reader r(std::span<const std::uint8_t>(hello).subspan(4));
  r.u16();
  r.take(32);
  r.vec(1);
  r.vec(2);
  r.vec(1);
  Reader ext = r.block(2);
  std::vector<std::uint16_t> types;
  // Stops on a read error as well as at the end; the check after the loop tells the two apart and
  // also demands that nothing follows the block.
  while (ext.ok() && !ext.empty()) {
    types.push_back(ext.u16());
    ext.vec(2);
  }
  EXPECT_TRUE(ext.ok() && r.ok() && r.empty());
  return types;
}

TEST(ClientHello, PerConnectionValuesAreGreaseShapedAndTheOrderIsAPermutation) {
  // The values are random, so several rounds are needed to meet different payload sizes, orders
  // and GREASE pairs.
  for (int i = 0; i < 20; ++i) {
    auto p = randomised_hello_params();
    // Without a name the server_name extension would be left out of the hello.
    p.server_name = "a.example";
    for (auto g : {p.grease.cipher, p.grease.group, p.grease.extension_first,
                   p.grease.extension_last, p.grease.version, p.grease.signature}) {
      // The mask checks that both low nibbles are a, the next line that both bytes are equal:
      // 0x3a4a passes the first and fails the second.
      EXPECT_EQ(g & 0x0f0f, 0x0a0a);
      EXPECT_EQ(g >> 8, g & 0xff);
    }
    EXPECT_NE(p.grease.extension_first, p.grease.extension_last);
    const auto size = p.ech.payload.size();
    // These are 128, 160, 192 and 224 bytes, each with the 16-byte AEAD tag added.
    EXPECT_TRUE(size == 144 || size == 176 || size == 208 || size == 240) << size;
    auto sorted = p.extension_order;
    auto canonical = canonical_extension_order();
    std::sort(sorted.begin(), sorted.end());
    std::sort(canonical.begin(), canonical.end());
    // Equal once sorted means that the shuffle neither lost nor doubled an extension, whatever
    // order it produced.
    EXPECT_EQ(sorted, canonical);
    const auto types = extension_types(build_client_hello(p));
    // Has to end the test on failure, because `front` on an empty vector is undefined.
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.front(), p.grease.extension_first);
    // A repeated type would shrink the set. This covers the two GREASE extensions as well, which
    // the comparison of the sorted orders does not see.
    const std::set<std::uint16_t> unique(types.begin(), types.end());
    EXPECT_EQ(unique.size(), types.size());
  }
}

}  // namespace
}  // namespace ovrim::engine::tls13

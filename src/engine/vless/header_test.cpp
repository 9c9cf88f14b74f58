// The VLESS headers against literal bytes.

#include "engine/vless/header.hpp"

#include <gtest/gtest.h>

#include "engine/tls13/test_hex.hpp"

namespace ovrim::engine::vless {
namespace header_test {
namespace {

using tls13::test::hex;
using tls13::test::unhex;

const common::Uuid kUser = *common::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");

// Compares whole headers as hex, so field order and widths are pinned too. In the first case 12 is
// 18, the two field bytes plus the 16-byte flow name, and 01bb is port 443. In the second, 0035 is
// port 53 and 0b the 11 characters of the name. The mux case ends at its command byte although a
// destination is given.
TEST(VlessHeader, RequestsAreTheseBytes) {
  struct Case {
    Command command;
    Destination destination;
    std::string flow;
    std::string expected;
  };
  const Case cases[] = {
      {Command::kTcp, Destination::address(IpAddress::v4({1, 2, 3, 4}), 443), "xtls-rprx-vision",
       "00"
       "00112233445566778899aabbccddeeff"
       "12"
       "0a10"
       "78746c732d727072782d766973696f6e"
       "01"
       "01bb"
       "01"
       "01020304"},
      {Command::kUdp, Destination::name("example.com", 53), "",
       "00"
       "00112233445566778899aabbccddeeff"
       "00"
       "02"
       "0035"
       "02"
       "0b"
       "6578616d706c652e636f6d"},
      {Command::kTcp, Destination::address(*common::parse_ip("2001:db8::1"), 80), "",
       "00"
       "00112233445566778899aabbccddeeff"
       "00"
       "01"
       "0050"
       "03"
       "20010db8000000000000000000000001"},
      {Command::kMux, Destination::name("ignored.example", 1), "xtls-rprx-vision",
       "00"
       "00112233445566778899aabbccddeeff"
       "12"
       "0a10"
       "78746c732d727072782d766973696f6e"
       "03"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its expected bytes, since all cases share the same assertions.
    SCOPED_TRACE(c.expected);
    const auto request = encode_request(kUser, c.command, c.destination, c.flow);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(request) << request.error().text();
    EXPECT_EQ(hex(*request), c.expected);
  }
}

// Both sides of the limit are tried: 255 is the largest length one byte can carry, while 256 would
// be cut to 0. The empty name is refused as well.
TEST(VlessHeader, DomainNamesAreBoundedTo255Bytes) {
  EXPECT_TRUE(
      encode_request(kUser, Command::kTcp, Destination::name(std::string(255, 'a'), 1), ""));
  EXPECT_FALSE(
      encode_request(kUser, Command::kTcp, Destination::name(std::string(256, 'a'), 1), ""));
  EXPECT_FALSE(encode_request(kUser, Command::kTcp, Destination::name("", 1), ""));
}

TEST(VlessHeader, TheResponseHeaderIsTakenOffInAnyPieces) {
  // Version 0, two add-on bytes, then data.
  const auto bytes = unhex(
      "0002abcd"
      "68656c6c6f");
  // Covers every split of the 9 bytes, including an empty first or second piece. With a cut at 1
  // the calls take 1 and 3 bytes; with a cut at 6 they take 4 and 0.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    ResponseReader reader;
    const std::span<const std::uint8_t> all(bytes);
    auto first = reader.consume(all.first(cut));
    ASSERT_TRUE(first);
    // Resumes after the bytes actually consumed rather than at the cut, as a caller must; past the
    // header the reader is offered only data and has to leave it alone.
    auto second = reader.consume(all.subspan(*first));
    ASSERT_TRUE(second);
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(*first + *second, 4u) << cut;
  }
  ResponseReader wrong;
  // Version 1 must fail on the first byte.
  const auto other = unhex("0100");
  EXPECT_FALSE(wrong.consume(other));
}

}  // namespace
}  // namespace header_test
}  // namespace ovrim::engine::vless

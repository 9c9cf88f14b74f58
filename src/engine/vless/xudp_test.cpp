// XUDP frames against literal bytes, and the frame reader on pieces and faults.

#include "engine/vless/xudp.hpp"

#include <gtest/gtest.h>

#include "engine/tls13/test_hex.hpp"

namespace ovrim::engine::vless {
namespace {

using tls13::test::hex;
using tls13::test::unhex;

// The first frame's metadata takes 2+1+1+1+2+1+4+8 = 20 bytes, hence 0014. The later one drops the
// 8-byte id and falls to 12, hence 000c. Both go into one vector, so the writer must append and
// leave earlier bytes alone.
TEST(Xudp, ClientFramesAreTheseBytes) {
  const std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  const SocketAddress to{IpAddress::v4({9, 9, 9, 9}), 53};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(append_xudp_frame(out, true, id, to, unhex("abcd")));
  ASSERT_TRUE(append_xudp_frame(out, false, id, to, unhex("ef")));
  EXPECT_EQ(hex(out),
            "0014"
            "0000"
            "01"
            "01"
            "02"
            "0035"
            "01"
            "09090909"
            "0102030405060708"
            "0002"
            "abcd"
            "000c"
            "0000"
            "02"
            "01"
            "02"
            "0035"
            "01"
            "09090909"
            "0001"
            "ef");
  std::vector<std::uint8_t> big;
  // The data length field has two bytes, so 65535 is the largest payload and one byte more must be
  // refused.
  EXPECT_FALSE(append_xudp_frame(big, false, id, to, std::vector<std::uint8_t>(65536)));
}

TEST(Xudp, ServerFramesAreReadWholeWithTheirSource) {
  // keep, data, from [2001:db8::1]:443, then an end frame without data.
  auto in = unhex(
      "0018"
      "0000"
      "02"
      "01"
      "02"
      "01bb"
      "03"
      "20010db8000000000000000000000001"
      "0003"
      "616263"
      "0004"
      "0000"
      "03"
      "00");
  const std::size_t whole = in.size();
  // Every proper prefix is tried on a fresh copy, since the reader removes what it takes. The
  // first frame ends at 2+24+2+3 = 31 bytes; below that the answer must be success without a
  // packet, not a failure.
  for (std::size_t cut = 0; cut < whole; ++cut) {
    std::vector<std::uint8_t> part(in.begin(), in.begin() + static_cast<long>(cut));
    auto first = take_xudp_frame(part);
    ASSERT_TRUE(first);
    if (cut < 2 + 0x18 + 2 + 3) {
      EXPECT_FALSE(first->has_value()) << cut;
    }
  }
  auto first = take_xudp_frame(in);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(hex((*first)->data), "616263");
  ASSERT_TRUE((*first)->from.has_value());
  EXPECT_EQ((*first)->from->port, 443);
  auto second = take_xudp_frame(in);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->status, MuxStatus::kEnd);
  EXPECT_TRUE(in.empty());
  // Two bytes of metadata cannot hold session id, status and option, so this is malformed rather
  // than incomplete.
  auto bad = unhex(
      "0002"
      "0000");
  EXPECT_FALSE(take_xudp_frame(bad));
  // Status 9 is not a MuxStatus value.
  auto unknown = unhex(
      "0004"
      "0000"
      "09"
      "00");
  EXPECT_FALSE(take_xudp_frame(unknown));
}

}  // namespace
}  // namespace ovrim::engine::vless

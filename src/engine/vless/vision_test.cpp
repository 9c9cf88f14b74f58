// Vision frames against literal bytes, and their reader fed in pieces.

#include "engine/vless/vision.hpp"

#include <gtest/gtest.h>

#include "engine/tls13/test_hex.hpp"

namespace ovrim::engine::vless {
namespace vision_test {
namespace {

using tls13::test::hex;
using tls13::test::unhex;

// Parsed during static initialization and dereferenced unchecked, so the text must stay a valid
// UUID.
const common::Uuid kUser = *common::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");

TEST(Vision, FramesAreTheseBytes) {
  std::vector<std::uint8_t> out;
  const auto hi = unhex("6869");
  append_vision_frame(out, &kUser, VisionCommand::kContinue, hi, 0);
  append_vision_frame(out, nullptr, VisionCommand::kEnd, {}, 0);
  EXPECT_EQ(hex(out),
            "00112233445566778899aabbccddeeff"
            "00"
            "0002"
            "0000"
            "6869"
            "01"
            "0000"
            "0000");
  std::vector<std::uint8_t> padded;
  // The padding is random, so only the 7 bytes before it are compared (14 hex digits), then the
  // total length.
  append_vision_frame(padded, nullptr, VisionCommand::kDirect, hi, 3);
  EXPECT_EQ(hex(padded).substr(0, 14),
            "02"
            "0002"
            "0003"
            "6869");
  EXPECT_EQ(padded.size(), 5u + 2u + 3u);
}

TEST(Vision, TheReaderTakesFramesApartInAnyPiecesAndStopsAfterDirect) {
  std::vector<std::uint8_t> stream;
  append_vision_frame(stream, &kUser, VisionCommand::kContinue, unhex("616263"), 7);
  // An empty frame without padding must end on its header alone, with no further input.
  append_vision_frame(stream, nullptr, VisionCommand::kContinue, {}, 0);
  append_vision_frame(stream, nullptr, VisionCommand::kDirect, unhex("6465"), 2);
  // The stream is 31 + 5 + 9 = 45 bytes, so cuts 1 to 44 split it inside every UUID, header,
  // content and padding field longer than one byte.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    VisionReader reader(kUser);
    std::vector<std::uint8_t> out;
    const std::span<const std::uint8_t> all(stream);
    ASSERT_TRUE(reader.consume(all.first(cut), out)) << cut;
    ASSERT_TRUE(reader.consume(all.subspan(cut), out)) << cut;
    EXPECT_EQ(hex(out), "6162636465") << cut;
    EXPECT_TRUE(reader.direct());
  }
  // Bytes after a "direct" frame cannot have come through TLS.
  VisionReader reader(kUser);
  std::vector<std::uint8_t> out;
  // One byte behind the complete "direct" frame is enough to make consume return false.
  stream.push_back(0x17);
  EXPECT_FALSE(reader.consume(stream, out));
}

TEST(Vision, AServerThatDoesNotStartWithTheUuidIsRefused) {
  VisionReader reader(kUser);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> stream;
  // The UUID is here as content only. The stream starts with the header 01 00 10 00 00, so the
  // comparison of the first 16 bytes fails.
  append_vision_frame(stream, nullptr, VisionCommand::kEnd,
                      unhex("00112233445566778899aabbccddeeff"), 0);
  EXPECT_FALSE(reader.consume(stream, out));
}

}  // namespace
}  // namespace vision_test
}  // namespace ovrim::engine::vless

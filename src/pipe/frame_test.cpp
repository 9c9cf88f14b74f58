/*
 * Tests the frame codec against an in-memory stream that splits transfers into small chunks. The
 * reading tests load input with a frame, whole or cut short, and check the fault, the body and the
 * number of calls. The writing tests inspect what reached output, with a write budget to make the
 * stream stop accepting bytes partway. The call counters show that refused lengths cause no
 * further transfer.
 */
#include "pipe/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ovrim::pipe {
namespace {

// An in-memory stream that hands out at most `chunk` bytes per call, so every frame crosses many
// calls, and that can be told to accept nothing or to fail.
class ChunkedStream : public ByteStream {
 public:
  explicit ChunkedStream(std::size_t chunk) : chunk_(chunk) {}

  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
  std::size_t write_budget = SIZE_MAX;  // bytes accepted before writes return 0
  bool fail_reads = false;
  std::size_t reads = 0;
  std::size_t writes = 0;

  std::optional<std::size_t> read_some(std::span<std::uint8_t> into) override {
    ++reads;
    if (fail_reads) return std::nullopt;
    // Once input is used up the last term is 0, so the call returns 0, which ByteStream defines as
    // the end of the stream.
    const std::size_t n = std::min({chunk_, into.size(), input.size() - pos_});
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos_), n, into.begin());
    pos_ += n;
    return n;
  }
  std::optional<std::size_t> write_some(std::span<const std::uint8_t> from) override {
    ++writes;
    // When the budget reaches 0 this returns 0 rather than nullopt, the case write_all has to turn
    // into a fault itself.
    const std::size_t n = std::min({chunk_, from.size(), write_budget});
    write_budget -= n;
    output.insert(output.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// The announced length and the number of body bytes are separate, so a header can claim more than
// follows.
std::vector<std::uint8_t> frame_bytes(std::uint32_t length, std::size_t body_bytes) {
  const auto header = encode_frame_length(length);
  std::vector<std::uint8_t> out(header.begin(), header.end());
  // Multiplying by 7 gives neighbouring bytes different values, so a lost or shifted byte shows up
  // in the comparison.
  for (std::size_t i = 0; i < body_bytes; ++i) out.push_back(static_cast<std::uint8_t>(i * 7));
  return out;
}

TEST(FrameLength, LittleEndianBytes) {
  // 0x00040001 is 262145, one above the frame bound: encoding and decoding do not judge the
  // length.
  const auto header = encode_frame_length(0x00040001);
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()),
            (std::vector<std::uint8_t>{0x01, 0x00, 0x04, 0x00}));
  EXPECT_EQ(decode_frame_length(header), 0x00040001u);
  const std::array<std::uint8_t, 4> max{0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(decode_frame_length(max), 0xffffffffu);
}

TEST(FrameReading, BoundsAndOneByteReads) {
  struct Case {
    std::uint32_t length;
    FrameFault expected;
  };
  for (const Case& c :
       {Case{0, FrameFault::kEmpty}, Case{1, FrameFault::kNone},
        Case{MAX_PIPE_FRAME, FrameFault::kNone}, Case{MAX_PIPE_FRAME + 1, FrameFault::kTooLong},
        Case{0xffffffff, FrameFault::kTooLong}}) {
    SCOPED_TRACE(c.length);
    ChunkedStream stream(1);
    // A refused length is followed by as many bytes as it announces (capped): none are read.
    stream.input = frame_bytes(c.length, std::min<std::size_t>(c.length, MAX_PIPE_FRAME + 1));
    // Starts with old content to show that a good read replaces it and a refused one removes it.
    common::SecretBytes body{9, 9};
    EXPECT_EQ(read_frame(stream, body), c.expected);
    if (c.expected == FrameFault::kNone) {
      EXPECT_EQ(body.size(), c.length);
      EXPECT_TRUE(std::equal(body.begin(), body.end(), stream.input.begin() + 4));
      // With one byte per call, the count equals the bytes consumed: 4 for the header plus the
      // body, and nothing beyond the frame.
      EXPECT_EQ(stream.reads, 4 + c.length);
    } else {
      EXPECT_TRUE(body.empty());
      EXPECT_EQ(stream.reads, 4u);  // the body is never touched
    }
  }
}

TEST(FrameReading, StreamEndingOrFailingInsideTheFrame) {
  // The cuts fall before the header, inside it, right after it, and one byte short of the full
  // 104.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{103}}) {
    SCOPED_TRACE(cut);
    ChunkedStream stream(2);
    stream.input = frame_bytes(100, 100);
    stream.input.resize(cut);
    common::SecretBytes body;
    EXPECT_EQ(read_frame(stream, body), FrameFault::kTruncated);
    EXPECT_TRUE(body.empty());
  }
  ChunkedStream failing(2);
  failing.fail_reads = true;
  common::SecretBytes body;
  EXPECT_EQ(read_frame(failing, body), FrameFault::kIoFailed);
}

TEST(FrameWriting, PartialWritesAreContinued) {
  for (std::size_t size : {std::size_t{1}, std::size_t{1000}, MAX_PIPE_FRAME}) {
    SCOPED_TRACE(size);
    // With chunks of 333, the 1000-byte body takes four writes: three of 333 and one of 1.
    ChunkedStream stream(size == 1 ? 1 : 333);
    std::vector<std::uint8_t> body(size, 0x5a);
    ASSERT_EQ(write_frame(stream, body), FrameFault::kNone);
    ASSERT_EQ(stream.output.size(), size + 4);
    EXPECT_EQ(decode_frame_length(std::span<const std::uint8_t, 4>(stream.output.data(), 4)), size);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), stream.output.begin() + 4));
  }
}

TEST(FrameWriting, RefusedLengthsWriteNothing) {
  ChunkedStream stream(64);
  EXPECT_EQ(write_frame(stream, {}), FrameFault::kEmpty);
  std::vector<std::uint8_t> too_long(MAX_PIPE_FRAME + 1);
  EXPECT_EQ(write_frame(stream, too_long), FrameFault::kTooLong);
  // Not even a header may go out, since the peer would then wait for a body that never comes.
  EXPECT_EQ(stream.writes, 0u);
}

TEST(FrameWriting, AWriteAcceptingNothingFails) {
  // The budgets run out before the header, inside it, right after it, and 46 bytes into the body.
  for (std::size_t budget : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{50}}) {
    SCOPED_TRACE(budget);
    ChunkedStream stream(3);
    stream.write_budget = budget;
    std::vector<std::uint8_t> body(100, 1);
    EXPECT_EQ(write_frame(stream, body), FrameFault::kIoFailed);
    // Exactly the budget arrived, so bytes accepted before the fault stay written and are not sent
    // again.
    EXPECT_EQ(stream.output.size(), budget);
  }
}

}  // namespace
}  // namespace ovrim::pipe

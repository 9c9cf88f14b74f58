// The configuration frame on the routing core's standard input, delivered in pieces whose sizes
// the input's first bytes choose. A frame is accepted exactly when its length is 1 to 65536 and
// that many bytes follow; the payload is those bytes, and nothing past them is read.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "routing_core/config_frame.hpp"

namespace {

using ovrim::routing_core::ByteInput;
using ovrim::routing_core::kMaxFrameBytes;

// Hands out the bytes in pieces of 1 to 16 bytes, sizes taken in turn from `pieces`.
class PieceInput final : public ByteInput {
 public:
  PieceInput(std::span<const std::uint8_t> pieces, std::span<const std::uint8_t> bytes)
      : pieces_(pieces), bytes_(bytes) {}
  ovrim::engine::Outcome<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t piece = 16;
    if (!pieces_.empty()) piece = (pieces_[turn_++ % pieces_.size()] & 0x0f) + 1u;
    const std::size_t n = std::min({piece, buffer.size(), bytes_.size() - at_});
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::size_t consumed() const { return at_; }

 private:
  std::span<const std::uint8_t> pieces_;
  std::span<const std::uint8_t> bytes_;
  std::size_t turn_ = 0;
  std::size_t at_ = 0;
};

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "config frame: %s\n", what);
  std::abort();
}

}  // namespace

// Input: one byte counting the piece sizes that follow, those piece sizes, then the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_count = std::min<std::size_t>(data[0] & 0x07, size - 1);
  const std::span<const std::uint8_t> pieces(data + 1, piece_count);
  const std::span<const std::uint8_t> stream(data + 1 + piece_count, size - 1 - piece_count);

  PieceInput in(pieces, stream);
  const auto frame = ovrim::routing_core::read_config_frame(in);

  std::uint32_t length = 0;
  const bool whole_header = stream.size() >= 4;
  if (whole_header) {
    length = std::uint32_t{stream[0]} | (std::uint32_t{stream[1]} << 8) |
             (std::uint32_t{stream[2]} << 16) | (std::uint32_t{stream[3]} << 24);
  }
  const bool length_ok = length >= 1 && length <= kMaxFrameBytes;
  const bool expected = whole_header && length_ok && stream.size() - 4 >= length;
  if (static_cast<bool>(frame) != expected)
    broken("accepted a frame it should refuse, or the reverse");
  if (whole_header && !length_ok && in.consumed() != 4) broken("read past a refused length");
  if (!frame) return 0;
  if (frame->size() != length) broken("payload of another length");
  if (!std::equal(frame->begin(), frame->end(), stream.begin() + 4)) broken("payload differs");
  if (in.consumed() != 4 + length) broken("read past the frame");
  return 0;
}

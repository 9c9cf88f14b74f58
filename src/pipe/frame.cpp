/*
 * Moves length-prefixed frames over a ByteStream that may transfer only part of what is asked.
 * write_frame and read_frame share one length check, and two loops repeat the partial transfers
 * until the span is used up or a fault ends them. After a fault the stream may stand in the middle
 * of a frame.
 */
#include "pipe/frame.hpp"

namespace ovrim::pipe {

namespace {

FrameFault read_exactly(ByteStream& stream, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const auto got = stream.read_some(into);
    if (!got) return FrameFault::kIoFailed;
    if (*got == 0) return FrameFault::kTruncated;
    // A count larger than the span would make subspan undefined, so it is treated as a failed
    // stream.
    if (*got > into.size()) return FrameFault::kIoFailed;
    into = into.subspan(*got);
  }
  return FrameFault::kNone;
}

FrameFault write_all(ByteStream& stream, std::span<const std::uint8_t> from) {
  while (!from.empty()) {
    const auto put = stream.write_some(from);
    // Accepting 0 bytes must end the loop, or it would spin without progress.
    if (!put || *put == 0 || *put > from.size()) return FrameFault::kIoFailed;
    from = from.subspan(*put);
  }
  return FrameFault::kNone;
}

}  // namespace

std::array<std::uint8_t, kFrameHeaderSize> encode_frame_length(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

std::uint32_t decode_frame_length(std::span<const std::uint8_t, kFrameHeaderSize> header) {
  // Each byte is widened before the shift; as a promoted int, a top byte of 0x80 or more would not
  // fit when shifted by 24.
  return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

// Takes 64 bits so that a body size is judged before it is narrowed to the 32-bit header.
FrameFault check_frame_length(std::uint64_t length) {
  if (length == 0) return FrameFault::kEmpty;
  if (length > MAX_PIPE_FRAME) return FrameFault::kTooLong;
  return FrameFault::kNone;
}

FrameFault write_frame(ByteStream& stream, std::span<const std::uint8_t> body) {
  if (const auto fault = check_frame_length(body.size()); fault != FrameFault::kNone) {
    return fault;
  }
  const auto header = encode_frame_length(static_cast<std::uint32_t>(body.size()));
  if (const auto fault = write_all(stream, header); fault != FrameFault::kNone) return fault;
  return write_all(stream, body);
}

FrameFault read_frame(ByteStream& stream, common::SecretBytes& body) {
  // Cleared first so that a fault in the header also leaves body empty.
  body.clear();
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  if (const auto fault = read_exactly(stream, header); fault != FrameFault::kNone) return fault;
  const std::uint32_t length = decode_frame_length(header);
  if (const auto fault = check_frame_length(length); fault != FrameFault::kNone) return fault;
  body.resize(length);
  if (const auto fault = read_exactly(stream, body); fault != FrameFault::kNone) {
    // The resize already gave body its full length, so a partly read frame must be dropped here.
    body.clear();
    return fault;
  }
  return FrameFault::kNone;
}

}  // namespace ovrim::pipe

#pragma once
// The service pipe's frame: a 4-byte little-endian body length, then the body. The same frame
// travels in both directions; one connection carries one request and at most one reply.
//
// The codec is independent of the transport: it reads and writes through `ByteStream`, whose
// calls may move fewer bytes than asked. Deadlines and the code words a failure turns into are the
// caller's (the client reports "invalid_response" or "serviceUnavailable", the service closes the
// connection without a reply).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/wipe.hpp"

namespace ovrim::pipe {

// Upper bound of a frame body in both directions (256 KiB).
inline constexpr std::size_t MAX_PIPE_FRAME = 262144;
inline constexpr std::size_t kFrameHeaderSize = 4;

// A blocking byte stream. Both calls may transfer fewer bytes than asked.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Bytes read into `into` (at least 1), 0 at the end of the stream, nullopt on failure.
  virtual std::optional<std::size_t> read_some(std::span<std::uint8_t> into) = 0;
  // Bytes accepted from `from`, nullopt on failure. Accepting 0 bytes of a non-empty span counts
  // as a failure of the connection.
  virtual std::optional<std::size_t> write_some(std::span<const std::uint8_t> from) = 0;
};

enum class FrameFault {
  kNone,
  kEmpty,      // a body length of 0
  kTooLong,    // a body length above MAX_PIPE_FRAME
  kTruncated,  // the stream ended inside the frame
  kIoFailed,   // a read or write failed, or a write accepted no bytes
};

std::array<std::uint8_t, kFrameHeaderSize> encode_frame_length(std::uint32_t length);
std::uint32_t decode_frame_length(std::span<const std::uint8_t, kFrameHeaderSize> header);
// kNone for a length of 1..MAX_PIPE_FRAME, else kEmpty or kTooLong.
FrameFault check_frame_length(std::uint64_t length);

// Writes the header and then the body, each to its end. A body outside 1..MAX_PIPE_FRAME is
// refused before anything is written.
FrameFault write_frame(ByteStream& stream, std::span<const std::uint8_t> body);

// Reads exactly the 4 header bytes, checks the length before allocating, then reads exactly that
// many body bytes into `body` (replacing its content). On a fault `body` is left empty.
FrameFault read_frame(ByteStream& stream, common::SecretBytes& body);

}  // namespace ovrim::pipe

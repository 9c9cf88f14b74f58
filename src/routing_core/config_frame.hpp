#pragma once
// The configuration frame on standard input: a 4-byte little-endian length N (1 to 65536), then N
// bytes of the engine configuration's JSON text. Nothing else is read before the stop signal.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/wipe.hpp"
#include "engine/core/error.hpp"

namespace ovrim::routing_core {

inline constexpr std::uint32_t kMaxFrameBytes = 65536;

// A source of bytes: at most `buffer.size()` bytes per call, 0 at the end of input.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  virtual engine::Outcome<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// The process's standard input; a failed read carries the system error number.
class StandardInput final : public ByteInput {
 public:
  engine::Outcome<std::size_t> read(std::span<std::uint8_t> buffer) override;
};

// Reads one frame; the payload lives in wiping memory. A length of 0 or above 65536 is refused
// without reading further; the input ending before the frame is complete is a failure without a
// system number.
engine::Outcome<common::SecretBytes> read_config_frame(ByteInput& in);

}  // namespace ovrim::routing_core

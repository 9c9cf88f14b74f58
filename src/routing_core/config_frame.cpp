/*
 * Reads a length-prefixed frame from a byte source. Header and body go through the same loop,
 * which joins short reads until the wanted span is full and treats an early end as an error.
 */
#include "routing_core/config_frame.hpp"

#include <array>

#include "platform/standard_streams.hpp"

namespace ovrim::routing_core {

engine::Outcome<std::size_t> StandardInput::read(std::span<std::uint8_t> buffer) {
  auto r = platform::read_standard_input(buffer);
  if (!r) return engine::Error::system(static_cast<int>(r.error()), "standard input");
  return *r;
}

namespace {

engine::Status read_exact(ByteInput& in, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = in.read(out);
    if (!n) return std::move(n).error();
    if (*n == 0) return engine::Error::message("standard input ended inside the frame");
    out = out.subspan(std::min(*n, out.size()));
  }
  return {};
}

}  // namespace

engine::Outcome<common::SecretBytes> read_config_frame(ByteInput& in) {
  std::array<std::uint8_t, 4> header{};
  if (auto st = read_exact(in, header); !st) return std::move(st).error();
  // Little-endian: the bytes 00 01 00 00 give 256. Widening before the shift keeps the top byte
  // out of int's sign bit.
  const std::uint32_t length = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                               (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
  // Checked before the allocation, so the header alone cannot cause a large one.
  if (length == 0 || length > kMaxFrameBytes) {
    return engine::Error::message("invalidConfiguration");
  }
  common::SecretBytes payload(length);
  if (auto st = read_exact(in, payload); !st) return std::move(st).error();
  return payload;
}

}  // namespace ovrim::routing_core

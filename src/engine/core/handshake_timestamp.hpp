#pragma once
// Where a WireGuard implementation takes the timestamp of a handshake initiation from. The host
// program registers a source in the context (`Context::find<HandshakeTimestampSource>()`); an
// implementation without one uses the system clock. When the source fails, the initiation is not
// created and not sent.

#include <array>
#include <cstdint>

#include "engine/core/error.hpp"

namespace ovrim::engine {

// The 12-byte TAI64N label of the WireGuard handshake: 2^62 + 10 + Unix seconds big-endian, then
// the nanoseconds big-endian with their low 24 bits cleared.
using Tai64nLabel = std::array<std::uint8_t, 12>;

Tai64nLabel tai64n_label(std::int64_t unix_nanoseconds);

class HandshakeTimestampSource {
 public:
  virtual ~HandshakeTimestampSource() = default;
  // The label for the next handshake initiation, strictly after every label given before.
  virtual Outcome<Tai64nLabel> NextHandshakeTimestamp() = 0;
};

}  // namespace ovrim::engine

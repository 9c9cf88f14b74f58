/*
 * Supplies handshake timestamps, from a given source or else from the system clock.
 */
#include <chrono>

#include "engine/wireguard/interfaces.hpp"

namespace ovrim::engine::wireguard {

Outcome<Tai64n> system_timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return tai64n_label(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

TimestampProvider timestamps_from(std::shared_ptr<HandshakeTimestampSource> source) {
  // A null source selects the system clock.
  if (!source) return system_timestamp;
  // The returned function shares ownership, so the source lives as long as the function does.
  return [source = std::move(source)]() { return source->NextHandshakeTimestamp(); };
}

}  // namespace ovrim::engine::wireguard

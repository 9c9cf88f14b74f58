#include <chrono>

#include "engine/wireguard/interfaces.hpp"

namespace ovrim::engine::wireguard {

Tai64n tai64n_label(std::int64_t unix_nanoseconds) {
  const std::int64_t seconds = unix_nanoseconds / 1000000000;
  const auto nanos = static_cast<std::uint32_t>(unix_nanoseconds % 1000000000) & ~0xffffffu;
  const std::uint64_t tai = (1ULL << 62) + 10 + static_cast<std::uint64_t>(seconds);
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(tai >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

Outcome<Tai64n> system_timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return tai64n_label(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace ovrim::engine::wireguard

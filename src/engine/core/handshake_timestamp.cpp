/*
 * Turns signed Unix nanoseconds into the 12-byte label, byte by byte from the most significant
 * end.
 */
#include "engine/core/handshake_timestamp.hpp"

namespace ovrim::engine {

Tai64nLabel tai64n_label(std::int64_t unix_nanoseconds) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t seconds = unix_nanoseconds / kSecond;
  std::int64_t nanos = unix_nanoseconds % kSecond;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 splits into second 0
  // and -1 ns, then becomes second -1 and 999999999 ns.
  if (nanos < 0) {
    nanos += kSecond;
    --seconds;
  }
  const std::uint64_t label_seconds =
      (std::uint64_t{1} << 62) + 10 + static_cast<std::uint64_t>(seconds);
  const auto label_nanos = static_cast<std::uint32_t>(nanos) & ~std::uint32_t{0xFFFFFF};
  Tai64nLabel out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label_seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(label_nanos >> (24 - 8 * i));
  return out;
}

}  // namespace ovrim::engine

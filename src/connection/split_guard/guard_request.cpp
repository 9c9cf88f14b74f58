/*
 * Turns the 41 bytes of a request into host-order fields and stops at the first check that fails.
 * The key is compared first, so the other fields are not looked at until it matches.
 */
#include "connection/split_guard/guard_request.hpp"

#include "common/ip_text.hpp"
#include "connection/config/profile_checks.hpp"

namespace ovrim::connection {
namespace {

// Looks at every byte whatever the first difference, so the time taken says nothing about how
// much of a guessed key was right.
bool same_key(std::span<const std::uint8_t> a, const GuardKey& b) {
  // Collects the differing bits of all positions and stays 0 only when the keys are equal. `a`
  // must hold at least 32 bytes.
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < kGuardKeySize; ++i) {
    difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
  }
  volatile std::uint8_t settled = difference;
  return settled == 0;
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  // The bytes 0x01 and 0xBB give (1 << 8) | 187 = 443.
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

std::optional<GuardRequest> check_guard_request(
    std::span<const std::uint8_t, kGuardRequestSize> bytes, const GuardKey& key) {
  if (!same_key(bytes.first(kGuardKeySize), key)) return std::nullopt;
  GuardRequest request;
  request.protocol = bytes[32];
  if (request.protocol != 6 && request.protocol != 17) return std::nullopt;
  request.local_port = be16(bytes, 33);
  if (request.local_port == 0) return std::nullopt;
  request.peer_port = be16(bytes, 39);
  if (request.peer_port == 0) return std::nullopt;
  common::Ipv4Bytes peer{bytes[35], bytes[36], bytes[37], bytes[38]};
  if (!is_public_address(common::IpAddress::v4(peer))) return std::nullopt;
  // Widened to unsigned first: an octet of 128 or more, shifted by 24 as an int, would reach the
  // sign bit.
  request.peer_address = (std::uint32_t{peer[0]} << 24) | (std::uint32_t{peer[1]} << 16) |
                         (std::uint32_t{peer[2]} << 8) | peer[3];
  return request;
}

}  // namespace ovrim::connection

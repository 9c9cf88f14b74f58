#pragma once
// What the service hands the routing core for its split guard: the loopback port of the
// service's endpoint, the address every guarded socket binds to and the start's key, in one
// environment variable ("port,source,key"); and the request the client sends for one socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/ip_text.hpp"
#include "engine/core/error.hpp"

namespace ovrim::routing_core {

inline constexpr std::string_view kSplitGuardVariable = "OVRIM_SPLIT_GUARD";
// The error of every guarded open that cannot get its grant (`errGuardClosed`).
inline constexpr std::string_view kGuardClosedText = "session protection unavailable";

inline constexpr std::size_t kGuardKeyBytes = 32;
inline constexpr std::size_t kGuardRequestBytes = 41;
inline constexpr std::uint8_t kGuardGrantedByte = 0x01;
inline constexpr std::uint8_t kGuardProtocolTcp = 6;
inline constexpr std::uint8_t kGuardProtocolUdp = 17;

using GuardKeyBytes = std::array<std::uint8_t, kGuardKeyBytes>;

// One guard's settings (`splitGuard`), unchanged after creation. The key is wiped when they end.
struct SplitGuardSettings {
  SplitGuardSettings() = default;
  SplitGuardSettings(const SplitGuardSettings&) = default;
  SplitGuardSettings& operator=(const SplitGuardSettings&) = default;
  ~SplitGuardSettings();

  std::uint16_t port = 0;  // of the endpoint on 127.0.0.1
  common::IpAddress source;
  GuardKeyBytes key{};
};

engine::Error guard_closed_error();

// The variable's value read: exactly three comma-separated fields, a non-zero decimal port of at
// most 16 bits (leading zeros allowed), an IPv4 address (not an IPv4-mapped IPv6 form) and 64
// hexadecimal digits of either case. Anything else: "session protection unavailable".
engine::Outcome<SplitGuardSettings> parse_split_guard(std::string_view value);

// The 41 request bytes: key, protocol, local port (big-endian), peer address (network order),
// peer port (big-endian).
std::array<std::uint8_t, kGuardRequestBytes> guard_request_bytes(const GuardKeyBytes& key,
                                                                 std::uint8_t protocol,
                                                                 std::uint16_t local_port,
                                                                 const common::Ipv4Bytes& peer,
                                                                 std::uint16_t peer_port);

}  // namespace ovrim::routing_core

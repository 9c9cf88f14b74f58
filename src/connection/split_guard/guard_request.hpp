#pragma once
// The request a routing core sends for one guarded socket, and the checks it must pass before the
// service considers a grant: the start's key, TCP or UDP, non-zero ports and a public IPv4 peer.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ovrim::connection {

inline constexpr std::size_t kGuardKeySize = 32;
// key (32), protocol (1), local port (2), peer address (4), peer port (2); numbers big-endian.
inline constexpr std::size_t kGuardRequestSize = 41;
inline constexpr std::uint8_t kGuardGranted = 0x01;

// The most grants one start holds at a time.
inline constexpr std::size_t kMaxGuardGrants = 1024;
// The most accepted connections that have not yet passed the request check.
inline constexpr std::size_t kMaxPendingGuardConnections = 32;
// How long a connection may take to deliver its whole request.
inline constexpr std::chrono::milliseconds kGuardRequestBudget{2000};
// How long a grant window stays open after it was opened.
inline constexpr std::chrono::seconds kGuardWindow{8};
// How often the accept task looks for a lapsed window.
inline constexpr std::chrono::milliseconds kGuardLapseTick{200};
inline constexpr int kGuardListenBacklog = 128;

using GuardKey = std::array<std::uint8_t, kGuardKeySize>;

struct GuardRequest {
  std::uint8_t protocol = 0;  // 6 or 17
  std::uint16_t local_port = 0;
  std::uint32_t peer_address = 0;  // host byte order
  std::uint16_t peer_port = 0;
  friend bool operator==(const GuardRequest&, const GuardRequest&) = default;
};

// The request when every check passes, in order: key (compared in constant time), protocol,
// local port, peer port, public peer address; nothing otherwise.
std::optional<GuardRequest> check_guard_request(
    std::span<const std::uint8_t, kGuardRequestSize> bytes, const GuardKey& key);

}  // namespace ovrim::connection

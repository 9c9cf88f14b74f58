#pragma once
// The driver's configuration buffer for one interface with one peer and two allowed IPs, in the
// driver library's published layout (little-endian, every structure aligned to 8 bytes):
//
//   interface  at   0, 80 bytes: flags u32 @0, listen port u16 @4, private key @6, public key
//                                @38, peer count u32 @72
//   peer       at  80, 136 bytes: flags u32 @0, reserved u32 @4, public key @8, preshared key
//                                @40, persistent keepalive u16 @72, endpoint (a Windows socket
//                                address, 28 bytes) @76, sent bytes u64 @104, received bytes
//                                u64 @112, last handshake u64 @120 (100-ns units since 1601),
//                                allowed-IP count u32 @128
//   allowed IP at 216 and 240, 24 bytes each: address (16 bytes) @0, family u16 @16, prefix @18
//
// The Windows build hands the buffer to the driver; the Linux stand-in of the driver reads the
// same bytes back, so both sides agree on every offset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/ip_text.hpp"
#include "common/wipe.hpp"

namespace ovrim::platform::wireguard_nt {

inline constexpr std::size_t kConfigBlockSize = 264;
inline constexpr std::size_t kInterfaceSize = 80;
inline constexpr std::size_t kPeerOffset = 80;
inline constexpr std::size_t kPeerSize = 136;
inline constexpr std::size_t kAllowedIpOffset = 216;
inline constexpr std::size_t kAllowedIpSize = 24;

// Interface flags.
inline constexpr std::uint32_t kInterfaceHasPublicKey = 1;
inline constexpr std::uint32_t kInterfaceHasPrivateKey = 2;
inline constexpr std::uint32_t kInterfaceHasListenPort = 4;
inline constexpr std::uint32_t kInterfaceReplacePeers = 8;
// Peer flags.
inline constexpr std::uint32_t kPeerHasPublicKey = 1;
inline constexpr std::uint32_t kPeerHasPresharedKey = 2;
inline constexpr std::uint32_t kPeerHasPersistentKeepalive = 4;
inline constexpr std::uint32_t kPeerHasEndpoint = 8;
inline constexpr std::uint32_t kPeerReplaceAllowedIps = 32;

inline constexpr std::uint16_t kPersistentKeepaliveSeconds = 25;

using Key32 = std::array<std::uint8_t, 32>;

// The buffer wipes itself: it holds the private key.
struct ConfigBlock {
  ConfigBlock() = default;
  ConfigBlock(const ConfigBlock& other) = default;
  ConfigBlock& operator=(const ConfigBlock& other) = default;
  ~ConfigBlock() { common::secure_wipe(bytes.data(), bytes.size()); }
  std::array<std::uint8_t, kConfigBlockSize> bytes{};
};

struct TunnelPeer {
  std::span<const std::uint8_t, 32> private_key;
  std::span<const std::uint8_t, 32> server_public_key;
  common::IpAddress endpoint;
  std::uint16_t endpoint_port = 0;
};

// The interface (private key, replace peers, no listen port) with its one peer (public key,
// keepalive of 25 s, endpoint, replace allowed IPs) and the allowed IPs 0.0.0.0/0 and ::/0.
ConfigBlock write_config_block(const TunnelPeer& peer);

struct AllowedIp {
  common::IpAddress address;
  std::uint8_t prefix_length = 0;
};

// What a reader takes from a buffer of the layout above.
struct ParsedConfig {
  std::uint32_t interface_flags = 0;
  std::uint16_t listen_port = 0;
  Key32 private_key{};
  std::uint32_t peer_count = 0;
  std::uint32_t peer_flags = 0;
  Key32 public_key{};
  std::uint16_t persistent_keepalive = 0;
  std::optional<common::IpAddress> endpoint;  // none unless the family is IPv4 or IPv6
  std::uint16_t endpoint_port = 0;
  std::uint64_t last_handshake = 0;
  std::vector<AllowedIp> allowed_ips;

  ~ParsedConfig() { common::secure_wipe(private_key.data(), private_key.size()); }
};

// Reads one interface with at most one peer and its allowed IPs; nothing when the buffer is
// shorter than what its counts announce, holds more than one peer, or an allowed IP has a family
// other than IPv4 or IPv6 or a prefix longer than its family allows.
std::optional<ParsedConfig> parse_config_block(std::span<const std::uint8_t> buffer);

// The peer's last-handshake time of a buffer as the driver fills it (0 when the buffer has no
// peer).
std::uint64_t last_handshake_of(std::span<const std::uint8_t> buffer);

// Sets the peer's last-handshake time (what the driver does on a handshake).
void set_last_handshake(std::span<std::uint8_t> buffer, std::uint64_t value);

}  // namespace ovrim::platform::wireguard_nt

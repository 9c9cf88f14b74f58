#pragma once
// The cross-platform configuration protocol's "set" operation: lines of key=value, each ending in
// a line feed, read fully before anything is applied, so a bad line changes nothing.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/ip_prefix.hpp"
#include "engine/wireguard/crypto.hpp"
#include "engine/wireguard/interfaces.hpp"

namespace ovrim::engine::wireguard {

struct UapiPeer {
  PublicKey public_key{};
  bool remove = false;
  bool update_only = false;
  bool replace_allowed_ips = false;
  std::optional<Secret<32>> preshared_key;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds, 0 is off
  std::vector<IpPrefix> allowed_ips;
};

struct UapiSet {
  std::optional<PrivateKey> private_key;  // all zeros removes the key
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<UapiPeer> peers;
};

// Reads a "set" body (without the "set=1" line and the final empty line). Errors name the line's
// key, never its value, since values may be keys.
Outcome<UapiSet> parse_uapi_set(std::string_view text);

// 64 hexadecimal digits, either case.
bool parse_hex_key(std::string_view text, std::span<std::uint8_t> out);

}  // namespace ovrim::engine::wireguard

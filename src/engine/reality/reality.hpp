#pragma once
// REALITY on top of the TLS 1.3 client. The client proves itself inside the ClientHello: its
// session id carries the client version, the time and the short id, sealed with AES-256-GCM under
// a key derived from X25519 between the hello's key share and the server's public key, with the
// whole hello as associated data. The server proves itself with a temporary certificate whose
// signature field is HMAC-SHA512 of its Ed25519 public key under that same key. A server that
// cannot do so is the camouflage site, and the dial fails with that kind.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/wipe.hpp"
#include "engine/core/error.hpp"
#include "engine/tls13/client.hpp"
#include "engine/tls13/client_hello.hpp"
#include "engine/wireguard/crypto.hpp"

namespace ovrim::engine::reality {

inline constexpr std::size_t kShortIdSize = 8;
// The client version written into the session id.
inline constexpr std::array<std::uint8_t, 3> kClientVersion = {1, 8, 0};
inline constexpr std::string_view kAuthInfo = "REALITY";
// The kind of failure of a dial that met the camouflage site instead of the REALITY server. It is
// a marker kind, not a stage: the engine's stage tokens name its own start-up operations.
inline constexpr std::string_view kKindCamouflage = "realityCamouflage";

using ShortId = std::array<std::uint8_t, kShortIdSize>;

// The server's public key as configured: URL-safe Base64 of 32 bytes.
Outcome<wireguard::PublicKey> parse_public_key(std::string_view text);
// The short id: up to 16 hexadecimal digits, an even number of them, zero-padded on the right.
Outcome<ShortId> parse_short_id(std::string_view text);

struct RealityHello {
  std::vector<std::uint8_t> client_hello;  // the handshake message with the sealed session id
  common::SecretBytes auth_key;
};

// Builds the ClientHello from `params` (its key share is set from `key`) and seals the session id.
Outcome<RealityHello> build_reality_hello(tls13::ClientHelloParams params,
                                          const wireguard::PrivateKey& key,
                                          const wireguard::PublicKey& server_key,
                                          const ShortId& short_id, std::uint32_t unix_time);

// Accepts only the server's temporary certificate for `auth_key` and its CertificateVerify.
tls13::CertificateCheck reality_certificate_check(common::SecretBytes auth_key);

}  // namespace ovrim::engine::reality

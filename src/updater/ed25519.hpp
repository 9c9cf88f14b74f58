#pragma once
// Ed25519 signature checks (RFC 8032) for signed update offers.
#include <array>
#include <cstdint>
#include <span>

namespace ovrim::updater {

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// True when the 32 bytes decode to a point of the curve (the point decompresses).
bool ed25519_public_key_valid(std::span<const std::uint8_t> key);

// True when `signature` verifies over `message` under `key`. A key that is not a valid point, a
// signature whose scalar half S is not below the group order, or a signature of any other length
// fails.
bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// True when the 32 little-endian bytes are a scalar below the group order.
bool ed25519_scalar_reduced(std::span<const std::uint8_t, 32> scalar);

}  // namespace ovrim::updater

#pragma once
// Fixed static identities for the WireGuard fuzz targets: the same keys every run, so that an
// input replays the same.

#include <cstdint>

#include "engine/wireguard/noise.hpp"

namespace ovrim::fuzz {

// The identity whose private key is 32 bytes of `fill`, clamped.
inline engine::wireguard::StaticIdentity fixed_identity(std::uint8_t fill) {
  namespace wg = engine::wireguard;
  wg::StaticIdentity id;
  for (std::size_t i = 0; i < wg::kKeySize; ++i) id.private_key.data()[i] = fill;
  wg::clamp_private_key(id.private_key);
  id.public_key = wg::public_key_of(id.private_key);
  return id;
}

}  // namespace ovrim::fuzz

#pragma once
// Encryption of data for the current user, readable only by that user.
//
// Windows: DPAPI (CryptProtectData / CryptUnprotectData) with the user's key, no extra entropy, no
// prompt and CRYPTPROTECT_UI_FORBIDDEN alone; the blob is exactly what the system returns.
//
// Linux stand-in: AES-256-GCM under a random 256-bit key of the user, kept in the file
// "Microsoft/Protect/<user SID>/user.key" (mode 0600, folders 0700, all owned by the user) below
// the user's roaming application data folder of the simulated machine. The blob is
//   "OVDP" | description length (2 bytes, little-endian) | description | nonce (12) |
//   ciphertext | tag (16)
// with the magic, the description and the user's SID text as additional authenticated data, so a
// blob made by another user, or changed in any byte, does not open. It stands in for the system's
// facility in tests and the demo; it is not a shipping protection.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "common/wipe.hpp"

namespace ovrim::platform {

// Encrypts `plain` for the current user, recording `description` (UTF-8) in the blob. Failure:
// "storageUnavailable".
common::Result<common::SecretBytes> protect_for_current_user(std::span<const std::uint8_t> plain,
                                                             std::string_view description);

// Decrypts a blob made by `protect_for_current_user` for the same user. Failure (another user's
// blob, a changed blob, no key): "storageUnavailable". The system's own copy of the plaintext is
// zeroed before it is released.
common::Result<common::SecretBytes> unprotect_for_current_user(std::span<const std::uint8_t> blob);

}  // namespace ovrim::platform

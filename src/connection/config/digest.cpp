/*
 * Hashes a byte string with libgcrypt in one call and writes the digest, or its leading bytes, as
 * hexadecimal.
 */
#include "connection/config/digest.hpp"

#include <gcrypt.h>

#include <algorithm>

#include "common/hex.hpp"
#include "common/random.hpp"

namespace ovrim::connection {

Sha256 sha256(std::string_view bytes) {
  // Libgcrypt has to be initialised before its first use.
  common::ensure_crypto_ready();
  Sha256 out{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), bytes.data(), bytes.size());
  return out;
}

std::string sha256_hex(std::string_view bytes, std::size_t count) {
  const Sha256 d = sha256(bytes);
  // A count of 40 becomes 32, giving 64 characters.
  count = std::min(count, d.size());
  std::string hex;
  hex.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // High half first: 0xA7 becomes "a7".
    hex.push_back(common::kLowerHexDigits[d[i] >> 4]);
    hex.push_back(common::kLowerHexDigits[d[i] & 0xF]);
  }
  return hex;
}

}  // namespace ovrim::connection

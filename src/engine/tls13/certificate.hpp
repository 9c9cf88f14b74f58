#pragma once
// The server's certificate as this client checks it: the public key of the leaf certificate (a
// minimal DER walk to its subjectPublicKeyInfo), the CertificateVerify signature made with it, and
// a check that trusts exactly the certificates it was given (pinning): the leaf must be one of
// them byte for byte and must have signed the handshake.

#include <cstdint>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/tls13/client.hpp"

namespace ovrim::engine::tls13 {

inline constexpr std::uint16_t kEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr std::uint16_t kEcdsaSecp384r1Sha384 = 0x0503;
inline constexpr std::uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr std::uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr std::uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr std::uint16_t kEd25519 = 0x0807;

enum class KeyType { kEcP256, kEcP384, kRsa, kEd25519 };

struct PublicKeyInfo {
  KeyType type = KeyType::kEcP256;
  // The EC point or Ed25519 key; for RSA the modulus and exponent.
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> exponent;
};

// The subjectPublicKeyInfo of a DER certificate, or a failure for anything malformed or of a key
// type this client does not know.
Outcome<PublicKeyInfo> certificate_public_key(Bytes der);

// The signature value at the end of a DER certificate (the content of its last BIT STRING).
Outcome<std::vector<std::uint8_t>> certificate_signature(Bytes der);

// Checks that `signature` (in the TLS encoding of `scheme`) signs `content` with `key`.
Status verify_signature(const PublicKeyInfo& key, std::uint16_t scheme, Bytes signature,
                        Bytes content);

// Checks the CertificateVerify of a proof with its leaf's key.
Status verify_server_proof(const ServerProof& proof);

// Trusts a server whose leaf certificate equals one of `pinned` and whose CertificateVerify holds.
CertificateCheck pinned_certificate_check(std::vector<std::vector<std::uint8_t>> pinned);

}  // namespace ovrim::engine::tls13

/*
 * Turns the configured REALITY key and short id into bytes, builds a ClientHello with a sealed
 * session id, and makes the certificate check that belongs to it. The auth_key returned beside the
 * hello must be the one given to reality_certificate_check, because the server's proof is a MAC
 * under that key. The returned check fits the TLS client's CertificateCheck and runs when the
 * server's CertificateVerify arrives.
 */
#include "engine/reality/reality.hpp"

#include <algorithm>
#include <cstring>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "engine/tls13/certificate.hpp"
#include "engine/tls13/crypto.hpp"

namespace ovrim::engine::reality {

namespace {

// The 32-byte hello random is used twice: bytes 0 to 19 salt the HKDF, and the remaining 12 are
// the AES-GCM nonce.
constexpr std::size_t kSaltSize = 20;
// 16 bytes of plaintext plus the 16-byte GCM tag fill the 32-byte session id exactly.
constexpr std::size_t kSealedSize = 16;

}  // namespace

Outcome<wireguard::PublicKey> parse_public_key(std::string_view text) {
  const auto bytes = common::base64url_decode(text);
  if (!bytes || bytes->size() != 32) {
    return Error::message("reality: the public key is not 32 bytes of URL-safe Base64");
  }
  wireguard::PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Outcome<ShortId> parse_short_id(std::string_view text) {
  // The length limit keeps id[i / 2] below in range: 16 digits end at index 7. Empty text passes
  // and gives an id of zeros.
  if (text.size() > 2 * kShortIdSize || text.size() % 2 != 0) {
    return Error::message("reality: the short id is not up to 16 hexadecimal digits");
  }
  ShortId id{};
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = common::hex_digit_value(text[i]);
    const int lo = common::hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return Error::message("reality: the short id is not hexadecimal");
    id[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

Outcome<RealityHello> build_reality_hello(tls13::ClientHelloParams params,
                                          const wireguard::PrivateKey& key,
                                          const wireguard::PublicKey& server_key,
                                          const ShortId& short_id, std::uint32_t unix_time) {
  // The shared secret below is computed from the same key, so the server can reach it from this
  // key share.
  params.x25519_public = wireguard::public_key_of(key);
  params.session_id.fill(0);
  RealityHello out;
  out.client_hello = tls13::build_client_hello(params);

  wireguard::Secret<32> shared;
  if (!wireguard::x25519(shared, key, server_key)) {
    return Error::message("reality: the server's public key is not usable");
  }
  const tls13::Bytes random(params.random);
  out.auth_key =
      tls13::hkdf(tls13::HashKind::kSha256, random.first(kSaltSize), shared.view(), kAuthInfo, 32);

  std::array<std::uint8_t, kSealedSize> plain{};
  std::copy(kClientVersion.begin(), kClientVersion.end(), plain.begin());
  // Big-endian time in bytes 4 to 7, with byte 3 left zero: 1700000000 is stored as 65 53 f1 00.
  for (int i = 0; i < 4; ++i) plain[4 + i] = static_cast<std::uint8_t>(unix_time >> (24 - 8 * i));
  std::copy(short_id.begin(), short_id.end(), plain.begin() + 8);
  // The hello with a zero session id is the associated data; the sealed id then takes its place.
  const auto sealed = tls13::aes_gcm_seal(tls13::view(out.auth_key), random.subspan(kSaltSize),
                                          out.client_hello, plain);
  // Overwrites 32 bytes in place, so the lengths inside the hello stay valid.
  std::copy(sealed.begin(), sealed.end(),
            out.client_hello.begin() + static_cast<std::ptrdiff_t>(tls13::kSessionIdOffset));
  common::secure_wipe(plain.data(), plain.size());
  return out;
}

tls13::CertificateCheck reality_certificate_check(common::SecretBytes auth_key) {
  return [auth_key = std::move(auth_key)](const tls13::ServerProof& proof) -> Status {
    const auto camouflage = [] {
      return Error::message("reality: no REALITY certificate")
          .with_kind(kKindCamouflage,
                     "reality: the server did not show its REALITY certificate; it answered as "
                     "the camouflage site");
    };
    if (proof.chain.empty()) return camouflage();
    const auto key = tls13::certificate_public_key(proof.chain.front());
    const auto signature = tls13::certificate_signature(proof.chain.front());
    if (!key || !signature || key->type != tls13::KeyType::kEd25519) return camouflage();
    // The MAC covers the raw 32-byte key, not the certificate around it, and is 64 bytes long.
    const auto expected = tls13::hmac(tls13::HashKind::kSha512, tls13::view(auth_key), key->key);
    if (signature->size() != expected.size() ||
        !wireguard::equal_bytes(*signature, tls13::view(expected))) {
      return camouflage();
    }
    // The temporary key must also have signed this handshake.
    if (Status st =
            tls13::verify_signature(*key, proof.scheme, proof.signature, proof.signed_content);
        !st) {
      // Keeps the error's text but gives it the camouflage kind, so callers see one kind for each
      // refusal here.
      return st.error().with_kind(kKindCamouflage, "reality: " + st.error().text());
    }
    return {};
  };
}

}  // namespace ovrim::engine::reality

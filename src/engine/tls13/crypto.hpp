#pragma once
// The primitives of TLS 1.3 on the crypto library: the transcript hash, HMAC, HKDF with the
// protocol's labels, and the record protection of the cipher suites this client offers. Every
// secret lives in wiping memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/wipe.hpp"

namespace ovrim::engine::tls13 {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;
using common::SecretBytes;

enum class HashKind { kSha256, kSha384, kSha512 };

inline constexpr std::uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kChacha20Poly1305Sha256 = 0x1303;

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadIvSize = 12;

struct SuiteParams {
  std::uint16_t id = 0;
  HashKind hash = HashKind::kSha256;
  std::size_t hash_size = 32;
  std::size_t key_size = 16;
  bool chacha = false;
};

// The parameters of a TLS 1.3 suite this client can run, or nullptr.
const SuiteParams* find_suite(std::uint16_t id);

std::size_t hash_size(HashKind kind);

// A running hash over the handshake messages; `digest` does not end it.
class Transcript {
 public:
  explicit Transcript(HashKind kind);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  void update(Bytes data);
  std::vector<std::uint8_t> digest() const;
  HashKind kind() const { return kind_; }

 private:
  HashKind kind_;
  void* handle_ = nullptr;
};

std::vector<std::uint8_t> hash_of(HashKind kind, Bytes data);
SecretBytes hmac(HashKind kind, Bytes key, Bytes data);
SecretBytes hkdf_extract(HashKind kind, Bytes salt, Bytes ikm);
SecretBytes hkdf_expand(HashKind kind, Bytes prk, Bytes info, std::size_t length);
// HKDF-Expand-Label: the label gets the "tls13 " prefix.
SecretBytes hkdf_expand_label(HashKind kind, Bytes secret, std::string_view label, Bytes context,
                              std::size_t length);
// Derive-Secret over a transcript hash already computed.
SecretBytes derive_secret(HashKind kind, Bytes secret, std::string_view label,
                          Bytes transcript_hash);

// HKDF (extract, then expand) with a salt, an input key and an info text.
SecretBytes hkdf(HashKind kind, Bytes salt, Bytes ikm, std::string_view info, std::size_t length);

// One-shot AES-GCM (128- or 256-bit key by its size) with a 12-byte nonce: the ciphertext
// followed by the 16-byte tag.
std::vector<std::uint8_t> aes_gcm_seal(Bytes key, Bytes nonce, Bytes ad, Bytes plaintext);

inline Bytes view(const SecretBytes& s) { return {s.data(), s.size()}; }

// One direction of record protection: the key and IV of a traffic secret and the record sequence
// number that makes each nonce.
class RecordCipher {
 public:
  RecordCipher(const SuiteParams& suite, Bytes traffic_secret);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Appends one protected record carrying `content` of the inner type `type` to `out`.
  void seal(std::uint8_t type, Bytes content, std::vector<std::uint8_t>& out);
  // Opens a protected record in place: `header` is its five header bytes and `body` the
  // ciphertext with the tag. On success returns the plaintext length with the inner content type
  // removed and stores that type; false when the record does not authenticate or has no type.
  bool open(Bytes header, MutableBytes body, std::size_t& length, std::uint8_t& type);
  std::uint64_t sequence() const { return sequence_; }

 private:
  void nonce(std::uint8_t (&out)[kAeadIvSize]) const;

  void* handle_ = nullptr;
  SecretBytes iv_;
  std::uint64_t sequence_ = 0;
};

}  // namespace ovrim::engine::tls13

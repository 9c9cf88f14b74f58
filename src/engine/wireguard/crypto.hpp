#pragma once
// The primitives the tunnel protocol is built from: X25519, ChaCha20-Poly1305 (plain and with the
// extended nonce), BLAKE2s (plain, keyed and as HMAC) and the protocol's key derivation. Secret
// values live in `Secret` arrays that are overwritten with zeros when they go away.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/wipe.hpp"

namespace ovrim::engine::wireguard {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// A fixed-size secret that is wiped on destruction and on assignment.
template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { common::secure_wipe(bytes_.data(), N); }
  void clear() { common::secure_wipe(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  MutableBytes span() { return {bytes_.data(), N}; }
  Bytes view() const { return {bytes_.data(), N}; }
  bool is_zero() const {
    std::uint8_t acc = 0;
    for (auto b : bytes_) acc |= b;
    return acc == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using PublicKey = std::array<std::uint8_t, kKeySize>;
using PrivateKey = Secret<kKeySize>;
using SymmetricKey = Secret<kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;

// Constant-time comparison of two equally long byte ranges.
bool equal_bytes(Bytes a, Bytes b);

// --- X25519 ---
// A fresh private key from the system's generator, clamped.
PrivateKey generate_private_key();
// Applies the X25519 clamping to a key given from outside.
void clamp_private_key(PrivateKey& key);
PublicKey public_key_of(const PrivateKey& key);
// X25519(scalar, point). False when the result is the all-zero value (a low-order point), which
// the protocol refuses.
bool x25519(Secret<32>& out, const PrivateKey& scalar, const PublicKey& point);

// --- BLAKE2s ---
void blake2s(Hash& out, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
void blake2s_mac(Mac& out, Bytes key, std::initializer_list<Bytes> parts);
// HMAC over BLAKE2s-256 (64-byte blocks).
void hmac_blake2s(Secret<32>& out, Bytes key, std::initializer_list<Bytes> parts);
// The protocol's HKDF: up to three 32-byte outputs from a chaining key and an input.
void kdf(Bytes chaining_key, Bytes input, Secret<32>* t1, Secret<32>* t2 = nullptr,
         Secret<32>* t3 = nullptr);

// --- ChaCha20-Poly1305 ---
// One direction's transport key with its cipher set up once, so that each packet costs no
// allocation: sealing and opening work in place.
class TransportCipher {
 public:
  TransportCipher();
  ~TransportCipher();
  TransportCipher(const TransportCipher&) = delete;
  TransportCipher& operator=(const TransportCipher&) = delete;

  void set_key(const SymmetricKey& key);
  // Encrypts `data` in place with the 64-bit counter nonce and writes the tag after it: `data`
  // must be followed by kTagSize writable bytes (buffer holds plaintext size + kTagSize).
  void seal(std::uint64_t counter, Bytes ad, MutableBytes buffer, std::size_t plaintext_size);
  // Opens `buffer` (ciphertext followed by the tag) in place; false when the tag does not match.
  bool open(std::uint64_t counter, Bytes ad, MutableBytes buffer);

 private:
  void* handle_ = nullptr;
};

// One-shot AEAD with a 12-byte nonce (RFC 8439). out holds in.size() + kTagSize bytes.
void aead_seal(const SymmetricKey& key, Bytes nonce12, Bytes ad, Bytes in, MutableBytes out);
// out holds in.size() - kTagSize bytes; false when the input is short or the tag is wrong.
bool aead_open(const SymmetricKey& key, Bytes nonce12, Bytes ad, Bytes in, MutableBytes out);
// The same with the protocol's counter nonce (four zero bytes, then the counter little-endian).
void aead_seal(const SymmetricKey& key, std::uint64_t counter, Bytes ad, Bytes in,
               MutableBytes out);
bool aead_open(const SymmetricKey& key, std::uint64_t counter, Bytes ad, Bytes in,
               MutableBytes out);

// HChaCha20: a subkey from a key and the first 16 bytes of an extended nonce.
void hchacha20(SymmetricKey& out, const SymmetricKey& key, Bytes nonce16);
// XChaCha20-Poly1305 with a 24-byte nonce.
void xaead_seal(const SymmetricKey& key, Bytes nonce24, Bytes ad, Bytes in, MutableBytes out);
bool xaead_open(const SymmetricKey& key, Bytes nonce24, Bytes ad, Bytes in, MutableBytes out);

}  // namespace ovrim::engine::wireguard

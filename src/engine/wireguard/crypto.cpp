/*
 * Wraps libgcrypt's hashes, cipher and curve multiplication for the tunnel, and adds HMAC, key
 * derivation and HChaCha20 on top of them. Hashing goes through open_md, and kdf chains
 * hmac_blake2s calls. The AEAD functions share open_chacha and counter_nonce, whether they use a
 * handle for one call or the one a TransportCipher keeps between packets. The extended-nonce pair
 * derives a subkey with hchacha20 and then runs the ordinary AEAD. Library calls that cannot fail
 * on valid arguments abort the process through require, while a bad tag or a refused point comes
 * back as false.
 */
#include "engine/wireguard/crypto.hpp"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/random.hpp"

namespace ovrim::engine::wireguard {

namespace {

// The library refusing a call with valid, fixed-size arguments means it is broken; nothing can
// continue safely on it.
void require(gcry_error_t err, const char* what) {
  if (err == 0) return;
  std::fprintf(stderr, "crypto library failure in %s: %s\n", what, gcry_strerror(err));
  std::abort();
}

// The caller owns the handle and must close it. The library is made ready first because no digest
// may be opened before that.
gcry_md_hd_t open_md(int algo) {
  common::ensure_crypto_ready();
  gcry_md_hd_t h = nullptr;
  require(gcry_md_open(&h, algo, 0), "gcry_md_open");
  return h;
}

// Counter 0x0102030405060708 gives 00 00 00 00 08 07 06 05 04 03 02 01. Both peers must build the
// same bytes, or no tag will match.
void counter_nonce(std::uint8_t (&nonce)[12], std::uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// Returns a keyed handle without a nonce; seal_with, open_with or aead_open sets one for each
// message. The caller closes it.
gcry_cipher_hd_t open_chacha(const SymmetricKey& key) {
  common::ensure_crypto_ready();
  gcry_cipher_hd_t h = nullptr;
  require(gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0),
          "gcry_cipher_open");
  require(gcry_cipher_setkey(h, key.data(), key.size()), "gcry_cipher_setkey");
  return h;
}

// Works in place: a null input with length 0 tells libgcrypt to encrypt `data` onto itself. The
// order is fixed: nonce, then associated data, then the text, and the tag last because it covers
// everything before it. `data` needs n + kTagSize writable bytes.
void seal_with(gcry_cipher_hd_t h, Bytes nonce12, Bytes ad, std::uint8_t* data, std::size_t n) {
  require(gcry_cipher_setiv(h, nonce12.data(), nonce12.size()), "gcry_cipher_setiv");
  require(gcry_cipher_authenticate(h, ad.data(), ad.size()), "gcry_cipher_authenticate");
  require(gcry_cipher_final(h), "gcry_cipher_final");
  require(gcry_cipher_encrypt(h, data, n, nullptr, 0), "gcry_cipher_encrypt");
  require(gcry_cipher_gettag(h, data + n, kTagSize), "gcry_cipher_gettag");
}

// The tag can only be checked after decryption has run, so `data` is already overwritten when this
// returns false, and its content must then not be used. The tag at data + n is left as it was.
bool open_with(gcry_cipher_hd_t h, Bytes nonce12, Bytes ad, std::uint8_t* data, std::size_t n) {
  require(gcry_cipher_setiv(h, nonce12.data(), nonce12.size()), "gcry_cipher_setiv");
  require(gcry_cipher_authenticate(h, ad.data(), ad.size()), "gcry_cipher_authenticate");
  require(gcry_cipher_final(h), "gcry_cipher_final");
  require(gcry_cipher_decrypt(h, data, n, nullptr, 0), "gcry_cipher_decrypt");
  return gcry_cipher_checktag(h, data + n, kTagSize) == 0;
}

// c must stay within 1 to 31, since a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
inline std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

// The ChaCha quarter round, updating four state words through the references. Each line uses the
// result of the one before, so they cannot be reordered.
inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d = rotl(d ^ a, 16);
  c += d;
  b = rotl(b ^ c, 12);
  a += b;
  d = rotl(d ^ a, 8);
  c += d;
  b = rotl(b ^ c, 7);
}

// Assembles the word bytewise, so neither host byte order nor alignment matters: 01 02 03 04 gives
// 0x04030201. The casts come before the shifts to keep a high top byte out of a signed int.
inline std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

bool equal_bytes(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  std::uint8_t acc = 0;
  // Differences are ORed together with no early exit, so the running time does not tell where the
  // first mismatch is. Only the lengths are compared openly.
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

PrivateKey generate_private_key() {
  PrivateKey key;
  common::fill_random(key.span());
  clamp_private_key(key);
  return key;
}

void clamp_private_key(PrivateKey& key) {
  // Clears the low three bits, making the scalar a multiple of 8; 0xff becomes 0xf8. The next line
  // clears the top bit and sets the one below it.
  key.data()[0] &= 248;
  key.data()[31] = static_cast<std::uint8_t>((key.data()[31] & 127) | 64);
}

// Multiplies the curve's base point, whose u coordinate is 9, by the key. The result passes
// through a Secret and is copied out because a public key needs no wiping.
PublicKey public_key_of(const PrivateKey& key) {
  PublicKey base{};
  base[0] = 9;
  Secret<32> out;
  x25519(out, key, base);
  PublicKey pub;
  std::memcpy(pub.data(), out.data(), pub.size());
  return pub;
}

// Whenever this returns false, `out` is all zeros: either it was cleared after a library error or
// the product itself was zero.
bool x25519(Secret<32>& out, const PrivateKey& scalar, const PublicKey& point) {
  common::ensure_crypto_ready();
  const gpg_error_t err =
      gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), point.data());
  if (err != 0) {
    out.clear();
    return false;
  }
  return !out.is_zero();
}

// The parts are hashed as one concatenation with no separators, so where they are split does not
// affect the digest. The digest pointer belongs to the handle and must be copied before the close.
void blake2s(Hash& out, std::initializer_list<Bytes> parts) {
  gcry_md_hd_t h = open_md(GCRY_MD_BLAKE2S_256);
  for (const Bytes& p : parts) gcry_md_write(h, p.data(), p.size());
  std::memcpy(out.data(), gcry_md_read(h, GCRY_MD_BLAKE2S_256), out.size());
  gcry_md_close(h);
}

void blake2s_mac(Mac& out, Bytes key, std::initializer_list<Bytes> parts) {
  gcry_md_hd_t h = open_md(GCRY_MD_BLAKE2S_128);
  // The key must be set before any data is written. This is BLAKE2s's own keyed mode, not HMAC;
  // its keys are at most 32 bytes, and one the library refuses aborts the process.
  require(gcry_md_setkey(h, key.data(), key.size()), "gcry_md_setkey");
  for (const Bytes& p : parts) gcry_md_write(h, p.data(), p.size());
  std::memcpy(out.data(), gcry_md_read(h, GCRY_MD_BLAKE2S_128), out.size());
  gcry_md_close(h);
}

// Computes H((k ^ 0x5c..) || H((k ^ 0x36..) || parts)). Keys over 64 bytes are hashed to 32 first;
// shorter ones rely on Secret starting as zeros for their padding.
void hmac_blake2s(Secret<32>& out, Bytes key, std::initializer_list<Bytes> parts) {
  constexpr std::size_t kBlock = 64;
  Secret<kBlock> k;
  if (key.size() > kBlock) {
    Hash hk;
    blake2s(hk, {key});
    std::memcpy(k.data(), hk.data(), hk.size());
    common::secure_wipe(hk.data(), hk.size());
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  Secret<kBlock> pad;
  for (std::size_t i = 0; i < kBlock; ++i) pad.data()[i] = k.data()[i] ^ 0x36;
  gcry_md_hd_t h = open_md(GCRY_MD_BLAKE2S_256);
  gcry_md_write(h, pad.data(), kBlock);
  for (const Bytes& p : parts) gcry_md_write(h, p.data(), p.size());
  Secret<32> inner;
  // The inner digest must be saved before the reset, which discards it so that the handle can
  // serve the outer hash.
  std::memcpy(inner.data(), gcry_md_read(h, GCRY_MD_BLAKE2S_256), inner.size());
  gcry_md_reset(h);
  for (std::size_t i = 0; i < kBlock; ++i) pad.data()[i] = k.data()[i] ^ 0x5c;
  gcry_md_write(h, pad.data(), kBlock);
  gcry_md_write(h, inner.data(), inner.size());
  std::memcpy(out.data(), gcry_md_read(h, GCRY_MD_BLAKE2S_256), out.size());
  gcry_md_close(h);
}

// t0 = HMAC(chaining_key, input) keys every later step: T1 = HMAC(t0, 1), T2 = HMAC(t0, T1 || 2),
// T3 = HMAC(t0, T2 || 3). Null outputs are skipped, but T2 is still computed when only t3 is
// wanted. Both inputs are consumed before anything is written, so t1 may point at the chaining
// key.
void kdf(Bytes chaining_key, Bytes input, Secret<32>* t1, Secret<32>* t2, Secret<32>* t3) {
  Secret<32> t0;
  hmac_blake2s(t0, chaining_key, {input});
  Secret<32> prev;
  const std::uint8_t one = 1;
  hmac_blake2s(prev, t0.view(), {Bytes(&one, 1)});
  if (t1 != nullptr) *t1 = prev;
  if (t2 == nullptr && t3 == nullptr) return;
  const std::uint8_t two = 2;
  Secret<32> next;
  hmac_blake2s(next, t0.view(), {prev.view(), Bytes(&two, 1)});
  if (t2 != nullptr) *t2 = next;
  if (t3 == nullptr) return;
  const std::uint8_t three = 3;
  hmac_blake2s(*t3, t0.view(), {next.view(), Bytes(&three, 1)});
}

TransportCipher::TransportCipher() = default;

TransportCipher::~TransportCipher() {
  if (handle_ != nullptr) gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_));
}

// The first call creates the handle; later calls rekey it without a new allocation. It must come
// before seal or open, which use the handle as it is.
void TransportCipher::set_key(const SymmetricKey& key) {
  if (handle_ == nullptr) {
    handle_ = open_chacha(key);
    return;
  }
  require(gcry_cipher_setkey(static_cast<gcry_cipher_hd_t>(handle_), key.data(), key.size()),
          "gcry_cipher_setkey");
}

// A counter must not be used twice for different packets under one key, as ChaCha20-Poly1305
// requires unique nonces.
void TransportCipher::seal(std::uint64_t counter, Bytes ad, MutableBytes buffer,
                           std::size_t plaintext_size) {
  std::uint8_t nonce[12];
  counter_nonce(nonce, counter);
  seal_with(static_cast<gcry_cipher_hd_t>(handle_), nonce, ad, buffer.data(), plaintext_size);
}

bool TransportCipher::open(std::uint64_t counter, Bytes ad, MutableBytes buffer) {
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid: a tag over an empty
  // plaintext.
  if (buffer.size() < kTagSize) return false;
  std::uint8_t nonce[12];
  counter_nonce(nonce, counter);
  return open_with(static_cast<gcry_cipher_hd_t>(handle_), nonce, ad, buffer.data(),
                   buffer.size() - kTagSize);
}

void aead_seal(const SymmetricKey& key, Bytes nonce12, Bytes ad, Bytes in, MutableBytes out) {
  gcry_cipher_hd_t h = open_chacha(key);
  // memmove lets `in` and `out` overlap; after it the sealing runs in place on `out`.
  if (!in.empty()) std::memmove(out.data(), in.data(), in.size());
  seal_with(h, nonce12, ad, out.data(), in.size());
  gcry_cipher_close(h);
}

bool aead_open(const SymmetricKey& key, Bytes nonce12, Bytes ad, Bytes in, MutableBytes out) {
  // The first test guards the subtraction in the second. With 20 bytes in, `out` needs 4.
  if (in.size() < kTagSize || out.size() < in.size() - kTagSize) return false;
  const std::size_t n = in.size() - kTagSize;
  gcry_cipher_hd_t h = open_chacha(key);
  require(gcry_cipher_setiv(h, nonce12.data(), nonce12.size()), "gcry_cipher_setiv");
  require(gcry_cipher_authenticate(h, ad.data(), ad.size()), "gcry_cipher_authenticate");
  require(gcry_cipher_final(h), "gcry_cipher_final");
  require(gcry_cipher_decrypt(h, out.data(), n, in.data(), n), "gcry_cipher_decrypt");
  const bool ok = gcry_cipher_checktag(h, in.data() + n, kTagSize) == 0;
  gcry_cipher_close(h);
  // The plaintext was written before the tag was checked, so on a mismatch the n bytes are wiped
  // and the caller never sees them.
  if (!ok) common::secure_wipe(out.data(), n);
  return ok;
}

void aead_seal(const SymmetricKey& key, std::uint64_t counter, Bytes ad, Bytes in,
               MutableBytes out) {
  std::uint8_t nonce[12];
  counter_nonce(nonce, counter);
  aead_seal(key, nonce, ad, in, out);
}

bool aead_open(const SymmetricKey& key, std::uint64_t counter, Bytes ad, Bytes in,
               MutableBytes out) {
  std::uint8_t nonce[12];
  counter_nonce(nonce, counter);
  return aead_open(key, nonce, ad, in, out);
}

// Fills the 16-word state with four constants, eight key words and four nonce words, then runs 20
// rounds as ten pairs. Unlike the ChaCha20 block function, it does not add the starting state back
// at the end.
void hchacha20(SymmetricKey& out, const SymmetricKey& key, Bytes nonce16) {
  std::uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = load32(nonce16.data() + 4 * i);
  for (int round = 0; round < 10; ++round) {
    quarter(s[0], s[4], s[8], s[12]);
    quarter(s[1], s[5], s[9], s[13]);
    quarter(s[2], s[6], s[10], s[14]);
    quarter(s[3], s[7], s[11], s[15]);
    // The first four calls mixed the columns; these four mix the diagonals.
    quarter(s[0], s[5], s[10], s[15]);
    quarter(s[1], s[6], s[11], s[12]);
    quarter(s[2], s[7], s[8], s[13]);
    quarter(s[3], s[4], s[9], s[14]);
  }
  // The subkey is the first and last rows of the state, words 0 to 3 and 12 to 15.
  for (int i = 0; i < 4; ++i) store32(out.data() + 4 * i, s[i]);
  for (int i = 0; i < 4; ++i) store32(out.data() + 16 + 4 * i, s[12 + i]);
  common::secure_wipe(s, sizeof(s));
}

// Nonce bytes 0 to 15 go into the subkey, and bytes 16 to 23 become bytes 4 to 11 of the inner
// nonce, after four zeros. xaead_open must split the nonce in the same way.
void xaead_seal(const SymmetricKey& key, Bytes nonce24, Bytes ad, Bytes in, MutableBytes out) {
  SymmetricKey sub;
  hchacha20(sub, key, nonce24.first(16));
  std::uint8_t nonce[12] = {};
  std::memcpy(nonce + 4, nonce24.data() + 16, 8);
  aead_seal(sub, nonce, ad, in, out);
}

bool xaead_open(const SymmetricKey& key, Bytes nonce24, Bytes ad, Bytes in, MutableBytes out) {
  SymmetricKey sub;
  hchacha20(sub, key, nonce24.first(16));
  std::uint8_t nonce[12] = {};
  std::memcpy(nonce + 4, nonce24.data() + 16, 8);
  return aead_open(sub, nonce, ad, in, out);
}

}  // namespace ovrim::engine::wireguard

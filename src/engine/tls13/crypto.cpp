/*
 * Wraps libgcrypt in hashing, key derivation and record encryption, with each layer calling the
 * one below. hkdf_extract and hkdf_expand are built on hmac, and the label functions only assemble
 * the info bytes for hkdf_expand. RecordCipher takes a row of the suite table and a traffic
 * secret, derives its own key and IV, and then keeps a sequence number that seal and open advance.
 * Both peers must therefore process records in the same order, with one object for each direction.
 * Library errors end the process through require, while a record that fails its tag check is an
 * ordinary false from open.
 */
#include "engine/tls13/crypto.hpp"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/random.hpp"

namespace ovrim::engine::tls13 {

namespace {

// The library refusing a call with valid, fixed-size arguments means it is broken; nothing can
// continue safely on it.
void require(gcry_error_t err, const char* what) {
  if (err == 0) return;
  std::fprintf(stderr, "crypto library failure in %s: %s\n", what, gcry_strerror(err));
  std::abort();
}

// kSha256 leaves the switch and meets the final return, so the function has a result on every path
// while the switch still names each enumerator and needs no default.
int md_algo(HashKind kind) {
  switch (kind) {
    case HashKind::kSha384:
      return GCRY_MD_SHA384;
    case HashKind::kSha512:
      return GCRY_MD_SHA512;
    case HashKind::kSha256:
      break;
  }
  return GCRY_MD_SHA256;
}

// Columns follow SuiteParams: id, hash, digest length, key length, ChaCha20 flag. For example,
// 0x1302 gives SHA-384 with 48-byte digests and a 32-byte AES key. The digest length has to agree
// with what hash_size returns for the same hash.
constexpr SuiteParams kSuites[] = {
    {kAes128GcmSha256, HashKind::kSha256, 32, 16, false},
    {kAes256GcmSha384, HashKind::kSha384, 48, 32, false},
    {kChacha20Poly1305Sha256, HashKind::kSha256, 32, 32, true},
};

}  // namespace

// The result points into the static table, so it stays valid for the whole run and the caller must
// not free it. The loop variable has to be a reference, or the address would be that of a local
// copy.
const SuiteParams* find_suite(std::uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::size_t hash_size(HashKind kind) { return gcry_md_get_algo_dlen(md_algo(kind)); }

// The library must be initialised before the first handle is opened. The handle is kept as void*
// so that the header does not need gcrypt.h.
Transcript::Transcript(HashKind kind) : kind_(kind) {
  common::ensure_crypto_ready();
  gcry_md_hd_t h = nullptr;
  require(gcry_md_open(&h, md_algo(kind), 0), "gcry_md_open");
  handle_ = h;
}

Transcript::~Transcript() { gcry_md_close(static_cast<gcry_md_hd_t>(handle_)); }

void Transcript::update(Bytes data) {
  gcry_md_write(static_cast<gcry_md_hd_t>(handle_), data.data(), data.size());
}

// Reading a libgcrypt hash finalises it, so the read happens on a copy and the running hash can
// take more messages afterwards.
std::vector<std::uint8_t> Transcript::digest() const {
  gcry_md_hd_t copy = nullptr;
  require(gcry_md_copy(&copy, static_cast<gcry_md_hd_t>(handle_)), "gcry_md_copy");
  const unsigned char* d = gcry_md_read(copy, md_algo(kind_));
  // The pointer refers to memory owned by the copied handle, so the bytes are taken out before
  // that handle is closed.
  std::vector<std::uint8_t> out(d, d + hash_size(kind_));
  gcry_md_close(copy);
  return out;
}

// Empty data is allowed and gives the hash of the empty string, which KeySchedule::derived relies
// on.
std::vector<std::uint8_t> hash_of(HashKind kind, Bytes data) {
  Transcript t(kind);
  t.update(data);
  return t.digest();
}

SecretBytes hmac(HashKind kind, Bytes key, Bytes data) {
  common::ensure_crypto_ready();
  gcry_md_hd_t h = nullptr;
  // The HMAC flag makes this handle keyed, so the later read returns the MAC and not a plain
  // digest. The secure flag asks the library to keep the handle's state in its secure memory.
  require(gcry_md_open(&h, md_algo(kind), GCRY_MD_FLAG_HMAC | GCRY_MD_FLAG_SECURE), "gcry_md_open");
  // An empty key is valid for HMAC; the library wants a non-null pointer.
  static const std::uint8_t kNone = 0;
  require(gcry_md_setkey(h, key.empty() ? &kNone : key.data(), key.size()), "gcry_md_setkey");
  gcry_md_write(h, data.data(), data.size());
  const unsigned char* d = gcry_md_read(h, md_algo(kind));
  SecretBytes out(d, d + hash_size(kind));
  gcry_md_close(h);
  return out;
}

// The salt is the HMAC key and the input key is the message, not the other way round. An empty
// salt becomes one digest length of zeros, 32 bytes for SHA-256.
SecretBytes hkdf_extract(HashKind kind, Bytes salt, Bytes ikm) {
  if (salt.empty()) {
    const SecretBytes zeros(hash_size(kind), 0);
    return hmac(kind, view(zeros), ikm);
  }
  return hmac(kind, salt, ikm);
}

// Each block is the HMAC of the previous block, the info and a one-byte counter starting at 1.
// With SHA-256 and a length of 42, the first block gives 32 bytes and the second gives the
// remaining 10. A length of 0 returns an empty result without any HMAC.
SecretBytes hkdf_expand(HashKind kind, Bytes prk, Bytes info, std::size_t length) {
  const std::size_t n = hash_size(kind);
  SecretBytes out;
  out.reserve(length);
  SecretBytes block;
  SecretBytes input;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    // In the first round the previous block is still empty, so the input is just the info and the
    // counter.
    input.assign(block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    block = hmac(kind, prk, view(input));
    const std::size_t take = std::min(n, length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

SecretBytes hkdf_expand_label(HashKind kind, Bytes secret, std::string_view label, Bytes context,
                              std::size_t length) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // The info holds a two-byte big-endian output length, then the label and the context, each
  // behind a one-byte length. For the label "key", 16 bytes of output and no context it is 00 10,
  // 09, "tls13 key", 00, which makes 13 bytes.
  std::vector<std::uint8_t> info;
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  info.push_back(static_cast<std::uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return hkdf_expand(kind, secret, info, length);
}

SecretBytes derive_secret(HashKind kind, Bytes secret, std::string_view label,
                          Bytes transcript_hash) {
  // The output is one digest long, so the result can serve as the secret of a further derivation
  // with the same hash.
  return hkdf_expand_label(kind, secret, label, transcript_hash, hash_size(kind));
}

SecretBytes hkdf(HashKind kind, Bytes salt, Bytes ikm, std::string_view info, std::size_t length) {
  const SecretBytes prk = hkdf_extract(kind, salt, ikm);
  // The info text goes in as raw bytes, without the prefix and length fields that
  // hkdf_expand_label adds.
  return hkdf_expand(kind, view(prk),
                     {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()}, length);
}

std::vector<std::uint8_t> aes_gcm_seal(Bytes key, Bytes nonce, Bytes ad, Bytes plaintext) {
  common::ensure_crypto_ready();
  gcry_cipher_hd_t h = nullptr;
  // Only a 32-byte key selects AES-256; the other supported length is 16.
  const int algo = key.size() == 32 ? GCRY_CIPHER_AES256 : GCRY_CIPHER_AES128;
  require(gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE), "gcry_cipher_open");
  require(gcry_cipher_setkey(h, key.data(), key.size()), "gcry_cipher_setkey");
  require(gcry_cipher_setiv(h, nonce.data(), nonce.size()), "gcry_cipher_setiv");
  require(gcry_cipher_authenticate(h, ad.data(), ad.size()), "gcry_cipher_authenticate");
  // GCM ciphertext is as long as the plaintext, so 100 bytes of input give 116 bytes with the tag.
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  require(gcry_cipher_final(h), "gcry_cipher_final");
  require(gcry_cipher_encrypt(h, out.data(), plaintext.size(), plaintext.data(), plaintext.size()),
          "gcry_cipher_encrypt");
  require(gcry_cipher_gettag(h, out.data() + plaintext.size(), kAeadTagSize), "gcry_cipher_gettag");
  gcry_cipher_close(h);
  return out;
}

RecordCipher::RecordCipher(const SuiteParams& suite, Bytes traffic_secret) {
  common::ensure_crypto_ready();
  // The key is needed only until setkey below, so it stays a local in wiping memory. The IV is a
  // member because every nonce starts from it.
  const SecretBytes key = hkdf_expand_label(suite.hash, traffic_secret, "key", {}, suite.key_size);
  iv_ = hkdf_expand_label(suite.hash, traffic_secret, "iv", {}, kAeadIvSize);
  gcry_cipher_hd_t h = nullptr;
  if (suite.chacha) {
    require(
        gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, GCRY_CIPHER_SECURE),
        "gcry_cipher_open");
  } else {
    const int algo = suite.key_size == 32 ? GCRY_CIPHER_AES256 : GCRY_CIPHER_AES128;
    require(gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE),
            "gcry_cipher_open");
  }
  require(gcry_cipher_setkey(h, key.data(), key.size()), "gcry_cipher_setkey");
  handle_ = h;
}

RecordCipher::~RecordCipher() { gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_)); }

// XORs the big-endian sequence number into the last eight bytes of the IV, leaving the first four
// as they are. For sequence 258 (0x0102), byte 11 is XORed with 2 and byte 10 with 1.
void RecordCipher::nonce(std::uint8_t (&out)[kAeadIvSize]) const {
  std::memcpy(out, iv_.data(), kAeadIvSize);
  for (int i = 0; i < 8; ++i)
    out[kAeadIvSize - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
}

void RecordCipher::seal(std::uint8_t type, Bytes content, std::vector<std::uint8_t>& out) {
  auto* h = static_cast<gcry_cipher_hd_t>(handle_);
  // The type byte is encrypted behind the content. For 100 content bytes, inner is 101, the length
  // field says 117 and the whole record takes 122 bytes.
  const std::size_t inner = content.size() + 1;
  const std::size_t length = inner + kAeadTagSize;
  const std::size_t start = out.size();
  out.resize(start + 5 + length);
  // Taken after the resize, which may move the buffer. For the same reason content must not point
  // into out.
  std::uint8_t* rec = out.data() + start;
  rec[0] = 23;
  rec[1] = 3;
  rec[2] = 3;
  rec[3] = static_cast<std::uint8_t>(length >> 8);
  rec[4] = static_cast<std::uint8_t>(length);
  if (!content.empty()) std::memcpy(rec + 5, content.data(), content.size());
  rec[5 + content.size()] = type;
  std::uint8_t iv[kAeadIvSize];
  nonce(iv);
  require(gcry_cipher_setiv(h, iv, sizeof iv), "gcry_cipher_setiv");
  // The header is authenticated but not encrypted, so its length bytes have to be final before
  // this call.
  require(gcry_cipher_authenticate(h, rec, 5), "gcry_cipher_authenticate");
  require(gcry_cipher_final(h), "gcry_cipher_final");
  // A null input makes the library encrypt the buffer in place.
  require(gcry_cipher_encrypt(h, rec + 5, inner, nullptr, 0), "gcry_cipher_encrypt");
  require(gcry_cipher_gettag(h, rec + 5 + inner, kAeadTagSize), "gcry_cipher_gettag");
  // Moves to the next nonce; using one twice under the same key would break the protection of both
  // records.
  ++sequence_;
}

bool RecordCipher::open(Bytes header, MutableBytes body, std::size_t& length, std::uint8_t& type) {
  // The shortest valid body is 17 bytes: one type byte and the tag.
  if (body.size() < kAeadTagSize + 1) return false;
  auto* h = static_cast<gcry_cipher_hd_t>(handle_);
  const std::size_t n = body.size() - kAeadTagSize;
  std::uint8_t iv[kAeadIvSize];
  nonce(iv);
  require(gcry_cipher_setiv(h, iv, sizeof iv), "gcry_cipher_setiv");
  require(gcry_cipher_authenticate(h, header.data(), header.size()), "gcry_cipher_authenticate");
  require(gcry_cipher_final(h), "gcry_cipher_final");
  require(gcry_cipher_decrypt(h, body.data(), n, nullptr, 0), "gcry_cipher_decrypt");
  // The tag can be checked only after decryption, so by now the body holds unauthenticated
  // plaintext. It is wiped before returning, and the sequence number stays where it was.
  if (gcry_cipher_checktag(h, body.data() + n, kAeadTagSize) != 0) {
    common::secure_wipe(body.data(), n);
    return false;
  }
  ++sequence_;
  // The inner plaintext ends with the content type, after any zero padding.
  std::size_t end = n;
  while (end > 0 && body[end - 1] == 0) --end;
  // Only zeros were found, so there is no type. The record did authenticate, so the sequence
  // number has already advanced.
  if (end == 0) return false;
  // For the decrypted bytes 'h', 'i', 23, 0, 0 the scan stops at end 3, which gives type 23 and
  // length 2.
  type = body[end - 1];
  length = end - 1;
  return true;
}

}  // namespace ovrim::engine::tls13

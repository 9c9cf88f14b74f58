/*
 * Checks the primitives against published vectors and fixed expected values, and against each
 * other where two paths should agree. Most cases decode hex into keys and buffers, run one
 * primitive and compare its output as hex. The AEAD cases also open what they sealed, then change
 * one thing at a time and expect a refusal. Cases with generated keys check properties that hold
 * for every key, since their bytes differ on each run.
 */
#include "engine/wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/wireguard/test_hex.hpp"

namespace ovrim::engine::wireguard {
namespace {

using test::fixed;
using test::hex;
using test::unhex;

// The 114-byte plaintext shared by the AEAD cases, so a sealed buffer has 130 bytes. The expected
// ciphertexts depend on every character of it.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// Returns a view, not a copy. For a literal such as text_bytes("abc") the temporary string lives
// only to the end of the full expression, so the view may be passed to a call but not stored.
Bytes text_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crypto, X25519MatchesRfc7748) {
  // Section 5.2, first vector.
  Secret<32> out;
  // The vector gives its scalar unclamped: the first byte a5 has low bits set, and clamping would
  // make it a0. The expected output belongs to the clamped scalar.
  ASSERT_TRUE(x25519(
      out, fixed<PrivateKey>("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"),
      fixed<PublicKey>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
  EXPECT_EQ(hex(out.view()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1: both sides' public keys and the shared secret.
  const auto alice =
      fixed<PrivateKey>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto bob =
      fixed<PrivateKey>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  EXPECT_EQ(hex(public_key_of(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(public_key_of(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Secret<32> ab;
  Secret<32> ba;
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  ASSERT_TRUE(x25519(ab, alice, public_key_of(bob)));
  ASSERT_TRUE(x25519(ba, bob, public_key_of(alice)));
  EXPECT_EQ(hex(ab.view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(ba.view()), hex(ab.view()));
}

// A clamped scalar is a multiple of 8, which sends points of such small order to the all-zero
// result whatever the key is. A random key is therefore enough here.
TEST(Crypto, X25519RefusesLowOrderPoints) {
  const auto key = generate_private_key();
  Secret<32> out;
  EXPECT_FALSE(x25519(out, key, PublicKey{}));  // the point 0
  PublicKey one{};
  one[0] = 1;
  EXPECT_FALSE(x25519(out, key, one));
  // Callers can rely on a refused exchange leaving zeros in `out`.
  EXPECT_TRUE(out.is_zero());
}

TEST(Crypto, GeneratedKeysAreClampedAndAgree) {
  const auto a = generate_private_key();
  const auto b = generate_private_key();
  // The low three bits must be clear; in the last byte, bit 7 must be clear and bit 6 set, so
  // masking with 0xc0 leaves 0x40.
  EXPECT_EQ(a.data()[0] & 7, 0);
  EXPECT_EQ(a.data()[31] & 0xc0, 0x40);
  Secret<32> ab;
  Secret<32> ba;
  ASSERT_TRUE(x25519(ab, a, public_key_of(b)));
  ASSERT_TRUE(x25519(ba, b, public_key_of(a)));
  EXPECT_EQ(hex(ab.view()), hex(ba.view()));
}

TEST(Crypto, ChaCha20Poly1305MatchesRfc8439) {
  // Section 2.8.2.
  const auto key =
      fixed<SymmetricKey>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex("070000004041424344454647");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831"
      "d7b"
      "c3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // Room for the plaintext plus the 16-byte tag, which the expected hex carries as its last 32
  // digits.
  std::vector<std::uint8_t> sealed(kSunscreen.size() + kTagSize);
  aead_seal(key, nonce, ad, text_bytes(kSunscreen), sealed);
  EXPECT_EQ(hex(sealed), expected);

  std::vector<std::uint8_t> opened(kSunscreen.size());
  ASSERT_TRUE(aead_open(key, nonce, ad, sealed, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);

  // One flipped ciphertext bit must break the tag. It is flipped back afterwards so that the next
  // refusal can come only from the associated data.
  sealed[5] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, ad, sealed, opened));
  sealed[5] ^= 1;
  // Differs from `ad` in the last byte alone, c8 instead of c7: associated data is not sent in the
  // sealed bytes but is still covered by the tag.
  const auto other_ad = unhex("50515253c0c1c2c3c4c5c6c8");
  EXPECT_FALSE(aead_open(key, nonce, other_ad, sealed, opened));
  // 15 bytes cannot hold a tag, so this is refused before any decryption.
  EXPECT_FALSE(aead_open(key, nonce, ad, Bytes(sealed).first(kTagSize - 1), opened));
}

TEST(Crypto, TransportCipherAgreesWithOneShotAndWorksInPlace) {
  const auto key =
      fixed<SymmetricKey>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  TransportCipher sender;
  TransportCipher receiver;
  sender.set_key(key);
  receiver.set_key(key);
  // The third counter has eight different bytes, so a nonce built in the wrong byte order would
  // show; 0 alone could not reveal that.
  for (std::uint64_t counter : {0ULL, 1ULL, 0x0102030405060708ULL}) {
    std::vector<std::uint8_t> buffer(kSunscreen.begin(), kSunscreen.end());
    buffer.resize(kSunscreen.size() + kTagSize);
    sender.seal(counter, {}, buffer, kSunscreen.size());
    std::vector<std::uint8_t> reference(kSunscreen.size() + kTagSize);
    aead_seal(key, counter, {}, text_bytes(kSunscreen), reference);
    // The one-shot call sets up a fresh cipher each time, so equality also shows that the reused
    // handle carries nothing over from the previous packet.
    EXPECT_EQ(hex(buffer), hex(reference));
    ASSERT_TRUE(receiver.open(counter, {}, buffer));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + kSunscreen.size()), kSunscreen);
    buffer.resize(kSunscreen.size() + kTagSize);
    // Opening left plaintext in the buffer, so it has to be sealed again before the next check.
    sender.seal(counter, {}, buffer, kSunscreen.size());
    // The counter is not part of the packet; a receiver that assumes the next one derives another
    // nonce, and the tag fails.
    EXPECT_FALSE(receiver.open(counter + 1, {}, buffer));
  }
}

TEST(Crypto, HChaCha20AndXChaCha20Poly1305MatchPublishedVectors) {
  // The extended-nonce construction's published test vectors (HChaCha20, then the AEAD).
  SymmetricKey sub;
  // The subkey step is checked by itself first, so a fault there can be told from one in the AEAD
  // that uses it.
  hchacha20(sub,
            fixed<SymmetricKey>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
            unhex("000000090000004a0000000031415927"));
  EXPECT_EQ(hex(sub.view()), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  const auto key =
      fixed<SymmetricKey>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::vector<std::uint8_t> sealed(kSunscreen.size() + kTagSize);
  xaead_seal(key, nonce, ad, text_bytes(kSunscreen), sealed);
  EXPECT_EQ(hex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a8"
            "2f4eda7e39"
            "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b238"
            "3565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> opened(kSunscreen.size());
  ASSERT_TRUE(xaead_open(key, nonce, ad, sealed, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);
  // Changes the last byte of the tag and leaves the ciphertext intact.
  sealed.back() ^= 0x80;
  EXPECT_FALSE(xaead_open(key, nonce, ad, sealed, opened));
}

TEST(Crypto, Blake2sMatchesRfc7693AndKeyedVectors) {
  Hash h;
  blake2s(h, {text_bytes("abc")});
  EXPECT_EQ(hex(h), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The same text in three pieces, one of them empty, must give the same digest as the whole.
  blake2s(h, {text_bytes("a"), text_bytes(""), text_bytes("bc")});
  EXPECT_EQ(hex(h), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  // 32 bytes is the longest key BLAKE2s accepts.
  const auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Mac mac;
  blake2s_mac(mac, key, {text_bytes("abc")});
  EXPECT_EQ(hex(mac), "61ba5f165c194692e09d12520cc4c74a");
}

TEST(Crypto, HmacAndKdfMatchIndependentValues) {
  Secret<32> out;
  // A three-byte key takes the path that pads with zeros up to the 64-byte block.
  hmac_blake2s(out, text_bytes("key"), {text_bytes("The quick brown fox jumps over the lazy dog")});
  EXPECT_EQ(hex(out.view()), "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");

  const std::array<std::uint8_t, 32> zero{};
  Secret<32> t1;
  Secret<32> t2;
  Secret<32> t3;
  // Asking for all three outputs runs the whole chain; as each output feeds the next, an error in
  // t1 would also spoil t2 and t3.
  kdf(zero, text_bytes("input"), &t1, &t2, &t3);
  EXPECT_EQ(hex(t1.view()), "fbff6119f265251560576e82518f61aeb420cff55b5dcf649475b758a01f3951");
  EXPECT_EQ(hex(t2.view()), "a534dd2f7d3e7e614508dba7c675d5cf1008b383670cd8fd46231aa38bbfb618");
  EXPECT_EQ(hex(t3.view()), "618328297d2af9af1df2c2ef6bba1ab41ddfb8e0fd0ee8bdb7ef237790eba011");
}

}  // namespace
}  // namespace ovrim::engine::wireguard

#include "updater/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrim::updater {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032, section 7.1, test 1 (empty message).
const auto kKey = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const auto kSignature = hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b");

TEST(Ed25519, VerifiesTheRfcVector) {
  EXPECT_TRUE(ed25519_public_key_valid(kKey));
  EXPECT_TRUE(ed25519_verify(kKey, {}, kSignature));
}

TEST(Ed25519, RefusesAChangedMessageOrSignature) {
  const std::uint8_t one = 0;
  EXPECT_FALSE(ed25519_verify(kKey, {&one, 1}, kSignature));
  auto flipped = kSignature;
  flipped[5] ^= 1;
  EXPECT_FALSE(ed25519_verify(kKey, {}, flipped));
  EXPECT_FALSE(ed25519_verify(kKey, {}, std::span(kSignature).first(63)));
}

TEST(Ed25519, RefusesAScalarThatIsNotReduced) {
  // The same signature with S replaced by S + L: equal modulo the group order, so a verifier that
  // reduces S first would accept it, making the signature malleable.
  auto malleable = kSignature;
  const auto s_plus_l = hex("4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b");
  std::copy(s_plus_l.begin(), s_plus_l.end(), malleable.begin() + 32);
  EXPECT_FALSE(ed25519_scalar_reduced(std::span(malleable).subspan<32, 32>()));
  EXPECT_FALSE(ed25519_verify(kKey, {}, malleable));
}

TEST(Ed25519, ScalarBoundIsTheGroupOrder) {
  auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::array<std::uint8_t, 32> s{};
  std::copy(order.begin(), order.end(), s.begin());
  EXPECT_FALSE(ed25519_scalar_reduced(s));  // L itself
  s[0] -= 1;
  EXPECT_TRUE(ed25519_scalar_reduced(s));  // L - 1
  s.fill(0);
  EXPECT_TRUE(ed25519_scalar_reduced(s));
}

TEST(Ed25519, RefusesAKeyThatIsNotAPoint) {
  // y = 2 has no x on the curve: (y^2 - 1) / (d y^2 + 1) is not a square modulo p.
  std::vector<std::uint8_t> key(32, 0);
  key[0] = 2;
  EXPECT_FALSE(ed25519_public_key_valid(key));
  EXPECT_FALSE(ed25519_verify(key, {}, kSignature));
  EXPECT_FALSE(ed25519_public_key_valid(std::span(kKey).first(31)));
  // y = p is not a canonical field element.
  EXPECT_FALSE(ed25519_public_key_valid(
      hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  // y = 1 gives x = 0, which has no negative twin: the sign bit must be clear.
  std::vector<std::uint8_t> identity(32, 0);
  identity[0] = 1;
  EXPECT_TRUE(ed25519_public_key_valid(identity));
  identity[31] = 0x80;
  EXPECT_FALSE(ed25519_public_key_valid(identity));
}

}  // namespace
}  // namespace ovrim::updater

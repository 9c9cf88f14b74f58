// REALITY's settings and the sealed session id.

#include "engine/reality/reality.hpp"

#include <gtest/gtest.h>

#include "engine/tls13/crypto.hpp"
#include "engine/tls13/test_hex.hpp"

namespace ovrim::engine::reality {
namespace {

using tls13::test::hex;

// The refused texts each break one rule: "abc" has an odd length, the 18-digit text is too long,
// and "zz" is not hexadecimal. Upper and lower case give the same bytes.
TEST(Reality, ShortIdsAreUpTo16EvenHexDigits) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"", "0000000000000000"},
      {"ab", "ab00000000000000"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789ABCDEF", "0123456789abcdef"},
      {"abc", nullptr},
      {"0123456789abcdef01", nullptr},
      {"zz", nullptr},
  };
  for (const auto& c : cases) {
    const auto id = parse_short_id(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(id) << c.text;
    } else {
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(hex(*id), c.expected);
    }
  }
}

// The first text encodes the bytes 0 to 31 in 43 characters, and the second adds the optional
// padding. The third stops after 31 bytes, and the fourth ends in '+', which the URL-safe alphabet
// does not have.
TEST(Reality, PublicKeysAre32BytesOfUrlSafeBase64) {
  EXPECT_TRUE(parse_public_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"));
  EXPECT_TRUE(parse_public_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
  EXPECT_FALSE(parse_public_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"));
  EXPECT_FALSE(parse_public_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+"));
}

TEST(Reality, OnlyTheSessionIdDiffersFromTheHelloItSeals) {
  tls13::ClientHelloParams params;
  params.random.fill(7);
  params.server_name = "camouflage.example";
  const auto key = wireguard::generate_private_key();
  const auto server = wireguard::public_key_of(wireguard::generate_private_key());
  const auto sealed = build_reality_hello(params, key, server, *parse_short_id("a1b2"), 1700000000);
  ASSERT_TRUE(sealed);
  // The builder took its own copy of params, so the key share must be set here too before the two
  // hellos can be compared.
  params.x25519_public = wireguard::public_key_of(key);
  const auto plain = tls13::build_client_hello(params);
  ASSERT_EQ(sealed->client_hello.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // The 32 bytes skipped are the 16 sealed bytes and their 16-byte tag. A difference elsewhere
    // would mean that sealing had disturbed the associated data.
    const bool in_id = i >= tls13::kSessionIdOffset && i < tls13::kSessionIdOffset + 32;
    if (!in_id) {
      ASSERT_EQ(sealed->client_hello[i], plain[i]) << i;
    }
  }
  EXPECT_EQ(sealed->auth_key.size(), 32u);
  // A low-order server key gives no shared secret: refused.
  EXPECT_FALSE(build_reality_hello(params, key, wireguard::PublicKey{}, {}, 0));
}

}  // namespace
}  // namespace ovrim::engine::reality

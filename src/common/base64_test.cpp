/*
 * Checks the encoders and decoders against each other and against fixed texts, in both alphabets.
 * The accepted cases run from the empty string to key-sized input, covering each remainder modulo
 * 3 and so each amount of padding. The refused cases go through the plain and the secret decoder
 * alike, which must agree. A last test separates the two strictness rules: ignoring unused bits
 * does not loosen the padding.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace ovrim::common {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, StandardVectors) {
  struct Case {
    const char* plain;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const auto plain = bytes_of(c.plain);
    EXPECT_EQ(base64_encode(plain), c.standard);
    EXPECT_EQ(base64url_encode_nopad(plain), c.url);
    EXPECT_EQ(base64_decode(c.standard), plain) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), plain) << c.url;
    // This works because none of these texts contains "+" or "/", the symbols the URL-safe
    // alphabet replaces.
    EXPECT_EQ(base64url_decode(c.standard), plain) << c.standard;  // padded URL-safe text
  }
}

TEST(Base64, AlphabetsDifferOnlyInTwoSymbols) {
  // These 24 bits split into 62, 63, 62 and 63, so the text consists entirely of the symbols on
  // which the alphabets differ.
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode_nopad(bytes), "-_-_");
  EXPECT_FALSE(base64_decode("-_-_").has_value());
  EXPECT_FALSE(base64url_decode("+/+/").has_value());
}

TEST(Base64, KeySizedValues) {
  // 32 bytes are ten groups of three and two bytes over, hence 43 symbols and one "=".
  std::vector<std::uint8_t> key(32);
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  const std::string standard = base64_encode(key);
  EXPECT_EQ(standard, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  const std::string url = base64url_encode_nopad(key);
  EXPECT_EQ(url, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  EXPECT_EQ(base64url_decode(url), key);
  EXPECT_EQ(base64url_decode(url + "="), key);
  const auto secret = base64_decode_secret(standard);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(secret->begin(), secret->end()), key);
  EXPECT_EQ(base64_encode_secret(key), standard.c_str());
  EXPECT_FALSE(base64_decode(url).has_value());  // standard decoding requires the padding
}

TEST(Base64, RefusesNonCanonicalAndMalformedText) {
  const char* const refused_standard[] = {
      "Zg",       "Zg=",  "Zm8",    "Z===",  "====",  "=",     "Zg===",
      "Zh==",  // unused bits set
      "Zm9=",  // unused bits set
      "Zg==Zg==", "Zg=a", "Zm9v\n", " Zm9v", "Zm9v ", "Zm 9v", "Zm9v\r\n", "Zm9vY", "Zm9*",
  };
  for (const char* text : refused_standard) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
    EXPECT_FALSE(base64_decode_secret(text).has_value()) << text;
  }
  // "Zm9" has an acceptable length but is refused for its bits: "9" is 61, whose low two bits are
  // 01. "Zg=" and "Zm9v=" show that padding, once present, must be exact.
  const char* const refused_url[] = {"Z", "Zg=", "Zg===", "Zh", "Zm9", "Zm9v=", "Zg==Zg", "Zm9v\n"};
  for (const char* text : refused_url) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
    EXPECT_FALSE(base64url_decode_secret(text).has_value()) << text;
  }
}

TEST(Base64, UnusedBitsMayBeIgnoredOnRequest) {
  // "h" (33) and "g" (32) share their top two bits, the ones that belong to the byte, so both
  // texts decode to "f".
  EXPECT_EQ(base64_decode("Zh==", Base64Bits::kIgnoreUnusedBits), bytes_of("f"));
  EXPECT_EQ(base64_decode("Zm9=", Base64Bits::kIgnoreUnusedBits), bytes_of("fo"));
  EXPECT_EQ(base64url_decode("Zh", Base64Bits::kIgnoreUnusedBits), bytes_of("f"));
  // The padding stays exact.
  EXPECT_FALSE(base64_decode("Zh", Base64Bits::kIgnoreUnusedBits).has_value());
  EXPECT_FALSE(base64_decode("Zh=", Base64Bits::kIgnoreUnusedBits).has_value());
}

}  // namespace
}  // namespace ovrim::common

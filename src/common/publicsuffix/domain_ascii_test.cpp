/*
 * Checks domain_to_ascii and punycode_encode against known encodings, and checks that a converted
 * name finds its rule in the suffix table through registrable_domain.
 */
#include "common/publicsuffix/domain_ascii.hpp"

#include <gtest/gtest.h>

#include "common/publicsuffix/public_suffix.hpp"

namespace ovrim::publicsuffix {
namespace {

TEST(DomainToAscii, LabelsAsTheSuffixTableStoresThem) {
  struct Case {
    std::string_view name;
    std::optional<std::string> ascii;
  };
  // Case is folded before encoding, so both spellings of münchen give one result. Empty labels
  // stay; a cut-off UTF-8 sequence and an encoded surrogate give nothing.
  const Case cases[] = {
      {"example.com", "example.com"},
      {"Example.COM", "example.com"},
      {"münchen.de", "xn--mnchen-3ya.de"},
      {"MÜNCHEN.de", "xn--mnchen-3ya.de"},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"日本.jp", "xn--wgv71a.jp"},
      {"ü.com", "xn--tda.com"},
      {"a..b", "a..b"},
      {"bad\xC3", std::nullopt},
      {"\xED\xA0\x80.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_to_ascii(c.name), c.ascii) << c.name;
}

TEST(DomainToAscii, InternationalSuffixesMeetTheTable) {
  const auto host = domain_to_ascii("www.пример.рф");
  ASSERT_TRUE(host.has_value());
  // The lookup compares bytes, so it finds рф only as xn--p1ai; www falls away.
  EXPECT_EQ(registrable_domain(*host), std::optional<std::string_view>("xn--e1afmkfd.xn--p1ai"));
}

TEST(PunycodeEncode, ReferenceSamples) {
  // Samples of RFC 3492 section 7.1 (Arabic, simplified Chinese, a mixed Japanese label).
  EXPECT_EQ(punycode_encode(U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648"
                            U"\u0634\u0639\u0631\u0628\u064A\u061F"),
            "egbpdaj6bu4bxfgehfvwxn");
  EXPECT_EQ(punycode_encode(U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587"),
            "ihqwcrb4cv8a8dqg056pqjye");
  // The capital B survives: lower-casing is the work of domain_to_ascii, not of the encoder.
  EXPECT_EQ(punycode_encode(U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F"), "3B-ww4c5e180e575a65lsy2b");
  // One code point over the limit of 63.
  EXPECT_EQ(punycode_encode(std::u32string(64, U'\u00FC')), std::nullopt);
}

}  // namespace
}  // namespace ovrim::publicsuffix

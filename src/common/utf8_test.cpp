/*
 * Checks utf16_to_utf8 over a table whose texts are each converted twice, once refusing unpaired
 * surrogates and once replacing them.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovrim::common {
namespace {

TEST(Utf8, Utf16TextConvertsOrRefusesUnpairedSurrogates) {
  struct Case {
    std::u16string text;
    std::optional<std::string> strict;
    std::string replaced;
  };
  // In the last text the first high surrogate has no partner and becomes U+FFFD, while the second
  // still pairs with the low one: 0x10000 + 0 + 0, written F0 90 80 80.
  const std::vector<Case> cases = {
      {u"", "", ""},
      {u"S-1-5-18", "S-1-5-18", "S-1-5-18"},
      {u"\u00e9\u0800\uffff", "\xc3\xa9\xe0\xa0\x80\xef\xbf\xbf",
       "\xc3\xa9\xe0\xa0\x80\xef\xbf\xbf"},
      {u"\U0001F600", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {u"\U0010FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {std::u16string(u"a\xD800"), std::nullopt, "a\xef\xbf\xbd"},
      {std::u16string(u"\xDC00"
                      u"b"),
       std::nullopt,
       "\xef\xbf\xbd"
       "b"},
      {std::u16string(u"\xD800\xD800\xDC00"), std::nullopt, "\xef\xbf\xbd\xf0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_to_utf8(std::u16string_view(c.text)), c.strict);
    EXPECT_EQ(utf16_to_utf8(std::u16string_view(c.text), true), c.replaced);
  }
}

}  // namespace
}  // namespace ovrim::common

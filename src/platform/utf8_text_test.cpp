/*
 * A single table drives both functions over well-formed and malformed text, checking the converted
 * units first and then that the separate count equals their number, or is absent in the same
 * cases.
 */
#include "platform/utf8_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrim::platform {
namespace {

TEST(Utf8TextTest, UnitsAndConversionAgree) {
  struct Case {
    std::string utf8;
    std::optional<std::u16string> utf16;
  };
  // The accepted rows cover every encoded length from one to four bytes, and empty text, which
  // gives an empty string rather than no value.
  const std::vector<Case> cases = {
      {"", u""},
      {"C:\\a", u"C:\\a"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x80\x94", u"\u2014"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // one code point, two units
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"\xC0\xAF", std::nullopt},          // overlong
      {"\xED\xA0\x80", std::nullopt},      // a surrogate's own encoding
      {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
      {"a\xC3", std::nullopt},             // cut short
      {"\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    const auto units = utf16_units(c.utf8);
    EXPECT_EQ(units.has_value(), c.utf16.has_value()) << c.utf8;
    // EXPECT_EQ does not stop the test, so both optionals are checked before being dereferenced.
    if (units && c.utf16) {
      EXPECT_EQ(*units, c.utf16->size()) << c.utf8;
    }
  }
}

}  // namespace
}  // namespace ovrim::platform

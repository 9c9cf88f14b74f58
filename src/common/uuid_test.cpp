/*
 * Pins down the accepted text forms, the canonical output and the fixed bits of random
 * identifiers. One sample value serves both parsing and formatting, and the random cases are also
 * sent through format and parse to show that the two undo each other.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ovrim::common {
namespace {

// The digits rise and then fall, so a swapped or repeated half would not compare equal.
constexpr Uuid kSample{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                        0x76, 0x54, 0x32, 0x10}};

TEST(UuidParse, AcceptsTheFourFormsInEitherCase) {
  const char* const accepted[] = {
      "0123456789abcdeffedcba9876543210",
      "0123456789ABCDEFFEDCBA9876543210",
      "01234567-89ab-cdef-fedc-ba9876543210",
      "01234567-89AB-cDeF-FEDC-ba9876543210",
      "{01234567-89ab-cdef-fedc-ba9876543210}",
      "{01234567-89AB-CDEF-FEDC-BA9876543210}",
      "urn:uuid:01234567-89ab-cdef-fedc-ba9876543210",
      "URN:UUID:01234567-89AB-CDEF-FEDC-BA9876543210",
      "Urn:Uuid:01234567-89ab-cdef-fedc-ba9876543210",
  };
  for (const char* text : accepted) {
    const auto uuid = parse_uuid(text);
    ASSERT_TRUE(uuid.has_value()) << text;
    EXPECT_EQ(*uuid, kSample) << text;
  }
}

TEST(UuidParse, RefusesNearMisses) {
  // Several of these have an accepted length and so get past the form choice, failing only at a
  // character: the text starting with 0x has 32 characters and stops at the x.
  const char* const refused[] = {
      "",
      "0123456789abcdeffedcba987654321",      // 31 digits
      "0123456789abcdeffedcba98765432100",    // 33 digits
      "0123456789abcdeffedcba987654321g",     // not a digit
      "01234567-89ab-cdef-fedc-ba987654321",  // 35 characters
      "01234567-89ab-cdef-fedc-ba98765432100",
      "0123456-789ab-cdef-fedc-ba9876543210",  // hyphen one place early
      "01234567-89ab-cdef-fedcba9876543210-",  // hyphen moved to the end
      "01234567+89ab-cdef-fedc-ba9876543210",
      "01234567-89ab-cdef-fedc-ba987654321x",
      "{01234567-89ab-cdef-fedc-ba9876543210",
      "01234567-89ab-cdef-fedc-ba9876543210}",
      "(01234567-89ab-cdef-fedc-ba9876543210)",
      "{0123456789abcdeffedcba9876543210}",  // braces need the grouped form
      "urn:uuid:0123456789abcdeffedcba9876543210",
      "urn:uuid:{01234567-89ab-cdef-fedc-ba9876543210}",
      "urn:uuid01234567-89ab-cdef-fedc-ba9876543210",
      "uuid:01234567-89ab-cdef-fedc-ba9876543210",
      " 01234567-89ab-cdef-fedc-ba9876543210",
      "01234567-89ab-cdef-fedc-ba9876543210 ",
      "0x0123456789abcdeffedcba98765432",
      "-1234567-89ab-cdef-fedc-ba9876543210",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_uuid(text).has_value()) << text;
}

TEST(UuidFormat, WritesLowerCaseGroups) {
  // The output must be the lower-case grouped form whatever spelling was parsed, as the braced
  // upper-case text below shows.
  EXPECT_EQ(format_uuid(kSample), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(format_uuid(Uuid{}), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(format_uuid(*parse_uuid("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}")),
            "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
}

TEST(UuidV4, CarriesVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid uuid = new_uuid_v4();
    EXPECT_EQ(uuid.bytes[6] >> 4, 4);
    // The top two bits are 10 in binary, which is 2 once the other six are shifted out.
    EXPECT_EQ(uuid.bytes[8] >> 6, 2);
    const std::string text = format_uuid(uuid);
    // Offset 14 is the first digit of the third group (8 + 1 + 4 + 1), the high half of byte 6.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(parse_uuid(text), uuid);
    seen.insert(text);
  }
  // With 122 random bits in each value a chance repeat is out of reach, so a smaller set means the
  // generator repeated itself.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace ovrim::common

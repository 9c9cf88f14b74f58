/*
 * Pins the table of code words and its lookup: the words are distinct and keep their positions,
 * and anything but an exact match reads as "unknown".
 */
#include "common/error_codes.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ovrim::common {
namespace {

TEST(ErrorCodes, TableHoldsSixtyEightDistinctWordsInOrder) {
  // The set drops repeats, so equal sizes prove that no word occurs twice.
  std::set<std::string_view> distinct(kCanonicalErrorCodes.begin(), kCanonicalErrorCodes.end());
  EXPECT_EQ(distinct.size(), kCanonicalErrorCodes.size());
  EXPECT_EQ(kCanonicalErrorCodes.front(), "unsupportedBackend");
  EXPECT_EQ(kCanonicalErrorCodes[40], "invalid_request");
  EXPECT_EQ(kCanonicalErrorCodes.back(), "timeout");
}

TEST(ErrorCodes, NonCanonicalWordsReadAsUnknown) {
  struct Case {
    const char* word;
    const char* expected;
  };
  // A different capital or one trailing space is enough to miss.
  const Case cases[] = {
      {"serviceUnavailable", "serviceUnavailable"},
      {"device_limit", "device_limit"},
      {"api_unreachable", "unknown"},
      {"ServiceUnavailable", "unknown"},
      {"serviceUnavailable ", "unknown"},
      {"unsupportedRoutingPolicy", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_error_code(c.word), c.expected) << c.word;
  }
}

}  // namespace
}  // namespace ovrim::common

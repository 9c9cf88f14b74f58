#include "analytics/time_text.hpp"

#include <gtest/gtest.h>

namespace ovrim::analytics {
namespace {

TEST(TimeText, ThreeFractionDigitsAndZ) {
  EXPECT_EQ(format_unix_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_unix_ms(1765000000123), "2025-12-06T05:46:40.123Z");
  EXPECT_EQ(format_unix_ms(951782400001), "2000-02-29T00:00:00.001Z");
  EXPECT_EQ(format_unix_ms(4070908799999), "2098-12-31T23:59:59.999Z");
  EXPECT_EQ(format_unix_ms(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace ovrim::analytics

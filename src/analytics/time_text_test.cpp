/*
 * Checks the formatter and the parser against fixed instants, each on its own, so a mistake shared
 * by both cannot cancel out. The cases sit on edges: the epoch, a leap day, the last millisecond
 * of a year and offsets that cross midnight.
 */
#include "analytics/time_text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace ovrim::analytics {
namespace {

TEST(TimeText, ThreeFractionDigitsAndZ) {
  EXPECT_EQ(format_unix_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_unix_ms(1765000000123), "2025-12-06T05:46:40.123Z");
  EXPECT_EQ(format_unix_ms(951782400001), "2000-02-29T00:00:00.001Z");
  EXPECT_EQ(format_unix_ms(4070908799999), "2098-12-31T23:59:59.999Z");
  // A time before the epoch must borrow from the previous day instead of printing negative parts.
  EXPECT_EQ(format_unix_ms(-1), "1969-12-31T23:59:59.999Z");
}

TEST(TimeText, ReadsTheFormsACollectorMaySend) {
  const std::int64_t base = 4070908800000;  // 2099-01-01T00:00:00Z
  const std::vector<std::pair<std::string_view, std::int64_t>> cases = {
      {"2099-01-01T00:00:00Z", base},
      {"2099-01-01t00:00:00z", base},
      {"2099-01-01 00:00:00Z", base},
      {"2099-01-01T00:00:00.5Z", base + 500},
      {"2099-01-01T00:00:00.123456789Z", base + 123},
      {"2099-01-01T02:30:00+02:30", base},  // east of UTC
      {"2098-12-31T19:00:00-05:00", base},  // west of UTC
      {"2098-12-31T23:59:60Z", base},       // a leap second reads as the next minute
      {"2000-02-29T00:00:00.001Z", 951782400001},
  };
  for (const auto& [text, ms] : cases) {
    EXPECT_EQ(parse_rfc3339_ms(text), std::optional<std::int64_t>(ms)) << text;
  }
  // Nearly every text here is one slip away from a valid form, such as 29 February in a common
  // year, an offset without its colon or a trailing space.
  for (std::string_view bad :
       {"2099-01-01", "2099-01-01T00:00:00", "2099-01-01X00:00:00Z", "2099-01-01T00:00:00.Z",
        "2099-02-29T00:00:00Z", "2099-13-01T00:00:00Z", "2099-01-01T24:00:00Z",
        "2099-01-01T00:00:00+0200", "2099-01-01T00:00:00+24:00", "2099-01-01T00:00:00Z ",
        " 2099-01-01T00:00:00Z", "99-01-01T00:00:00Z", "2099-1-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339_ms(bad)) << bad;
  }
}

}  // namespace
}  // namespace ovrim::analytics

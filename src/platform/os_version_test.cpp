/*
 * Checks the parser on fixed release texts, then uses it to check the form of the running system's
 * version.
 */
#include "platform/os_version.hpp"

#include <gtest/gtest.h>

namespace ovrim::platform {
namespace {

TEST(OsVersion, LeadingNumbersOfAReleaseText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.10", "5.10"},
      {"10.0.22631.3007", "10.0.22631"},
      {"4.19.0+", "4.19.0"},
      {"7", "7"},
      {"3.", "3"},
      {"", std::nullopt},
      {"v6.1", std::nullopt},
      {".6", std::nullopt},
  };
  for (const auto& [release, expected] : cases) {
    EXPECT_EQ(leading_version_numbers(release), expected) << release;
  }
}

TEST(OsVersion, TheRunningSystemAnswersInDottedDecimal) {
  const auto version = os_version_text();
  ASSERT_TRUE(version);
  // Parsing must give the same text back, so a suffix or a fourth number in the version would fail
  // here.
  EXPECT_EQ(leading_version_numbers(*version), version);
}

}  // namespace
}  // namespace ovrim::platform

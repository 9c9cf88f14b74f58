/*
 * Checks the release record's text form in both directions, the input its readers refuse and the
 * limits of the token rule.
 */
#include "analytics/release.hpp"

#include <gtest/gtest.h>

namespace ovrim::analytics {
namespace {

TEST(Release, WritesItsKeysInFixedOrder) {
  EXPECT_EQ(release_text({"0.4.5", "0.4.5", channels::stable}),
            R"({"version":"0.4.5","build":"0.4.5","channel":"stable"})");
  // The keys come in reverse order with an extra one; writing the result back restores the fixed
  // order and leaves out notes.
  auto read = read_release(R"({"channel":"beta","build":"0.4.5","version":"0.4.5","notes":[1]})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (Release{"0.4.5", "0.4.5", channels::beta}));
  EXPECT_EQ(release_text(*read), R"({"version":"0.4.5","build":"0.4.5","channel":"beta"})");
}

TEST(Release, Refusals) {
  // Each text breaks one rule: channel in the wrong case, build missing, build repeated, version a
  // number, no object at all.
  for (std::string_view text : {
           R"({"version":"0.4.5","build":"0.4.5","channel":"Stable"})",
           R"({"version":"0.4.5","channel":"stable"})",
           R"({"version":"0.4.5","build":"0.4.5","channel":"stable","build":"1"})",
           R"({"version":5,"build":"0.4.5","channel":"stable"})",
           R"(null)",
       }) {
    EXPECT_FALSE(read_release(text).ok()) << text;
  }
}

TEST(Release, NullIsNoReleaseOnlyWhereOneMayBeMissing) {
  auto none = read_optional_release(common::json::Value());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = read_optional_release(
      *common::json::parse(R"({"version":"1","build":"2","channel":"development"})"));
  ASSERT_TRUE(some.ok());
  // The first star opens the Result, the second the optional.
  EXPECT_EQ(**some, (Release{"1", "2", channels::development}));
}

TEST(Release, TokenTextRule) {
  // 40 is the last length allowed, 41 the first refused.
  EXPECT_TRUE(is_token_text(std::string(40, 'a')));
  EXPECT_FALSE(is_token_text(std::string(41, 'a')));
  EXPECT_FALSE(is_token_text(""));
  EXPECT_TRUE(is_token_text("0.4.5+build_7-rc.1"));
  EXPECT_FALSE(is_token_text("0.4 5"));
  EXPECT_FALSE(is_token_text("0.4.5/1"));
}

}  // namespace
}  // namespace ovrim::analytics

/*
 * Pins down which lines of a sessions text are kept and which line wins when a uid or session is
 * named twice, working on literal strings so that no file or environment is needed.
 */
#include "platform/linux/session_table.hpp"

#include <gtest/gtest.h>

namespace ovrim::platform::linux_impl {
namespace {

TEST(SessionTable, ReadsWellFormedLinesAndSkipsTheRest) {
  const auto lines = parse_session_lines(
      "1 1000 active\n"
      "2\t1001\tdisconnected\r\n"
      "  4294967295   0 active  \n"
      "3 1002 Active\n"        // state words are exact
      "4 -1 active\n"          // not a uid
      "5 1003\n"               // a field missing
      "6 1004 active extra\n"  // a field too many
      "4294967296 1005 active\n"
      "\n"
      "7 1006 active");
  // The first three lines and the last survive: 4294967295 still fits 32 bits, 4294967296 does
  // not, and the last line counts without a newline.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].session, 1u);
  EXPECT_EQ(lines[0].uid, 1000u);
  EXPECT_TRUE(lines[0].active);
  EXPECT_EQ(lines[1].session, 2u);
  EXPECT_FALSE(lines[1].active);
  EXPECT_EQ(lines[2].session, 4294967295u);
  EXPECT_EQ(lines[2].uid, 0u);
  EXPECT_EQ(lines[3].uid, 1006u);
}

TEST(SessionTable, TheFirstLineNamingAUidOrASessionCounts) {
  // Session 1 and uid 1000 both appear twice, so a lookup that kept the last match would give uid
  // 1001 and session 2 instead.
  const auto lines = parse_session_lines("1 1000 active\n1 1001 disconnected\n2 1000 active\n");
  EXPECT_EQ(session_of_uid(lines, 1000)->session, 1u);
  EXPECT_EQ(session_of_uid(lines, 1001)->session, 1u);
  EXPECT_FALSE(session_of_uid(lines, 1002));
  EXPECT_EQ(find_session(lines, 1)->uid, 1000u);
  EXPECT_TRUE(find_session(lines, 1)->active);
  EXPECT_FALSE(find_session(lines, 3));
}

}  // namespace
}  // namespace ovrim::platform::linux_impl

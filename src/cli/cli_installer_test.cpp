/*
 * Checks how one folder is found in and cut from a ";"-separated search path, working on plain
 * strings. The first test fixes when a single piece counts as the folder, and the second relies on
 * that rule to search and edit whole lists.
 */
#include "cli/cli_installer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrim::cli {
namespace {

// The no-break space U+00A0 and the ideographic space U+3000 count as white space here, and
// doubled quotes come off too. Slash direction, a trailing backslash and %variables% are compared
// as written.
TEST(CliInstallerTest, PieceMatching) {
  const std::string entry = "C:\\Program Files\\OvrimVPN";
  struct Case {
    std::string piece;
    bool matches;
  };
  const std::vector<Case> cases = {
      {entry, true},
      {"c:\\PROGRAM FILES\\ovrimvpn", true},
      {" \t\"C:\\Program Files\\OvrimVPN\"\r\n", true},
      {"\xC2\xA0\"\"C:\\Program Files\\OvrimVPN\"\"\xE3\x80\x80", true},
      {"\" C:\\Program Files\\OvrimVPN\"", false},  // white space inside the quotes stays
      {"C:\\Program Files\\OvrimVPN\\", false},
      {"C:/Program Files/OvrimVPN", false},
      {"%ProgramFiles%\\OvrimVPN", false},
      {"C:\\Program Files\\OvrimVPN;", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_piece_matches(c.piece, entry), c.matches) << c.piece;
  // Only ASCII letters fold.
  EXPECT_TRUE(path_piece_matches("D:\\\xC3\xA9t\xC3\xA9", "d:\\\xC3\xA9T\xC3\xA9"));
  EXPECT_FALSE(path_piece_matches("D:\\\xC3\x89T\xC3\x89", "D:\\\xC3\xA9t\xC3\xA9"));
}

TEST(CliInstallerTest, PathListEditing) {
  const std::string entry = "C:\\e";
  EXPECT_EQ(path_list_without("A;;C:\\e;C", entry), (std::vector<std::string_view>{"A", "", "C"}));
  EXPECT_EQ(path_list_without(" A ;c:\\E;;\"C:\\e\" ; B", entry),
            (std::vector<std::string_view>{" A ", "", " B"}));
  // Empty text is one empty piece, while a list whose sole piece is removed has none, so the two
  // results differ.
  EXPECT_EQ(path_list_without("", entry), (std::vector<std::string_view>{""}));
  EXPECT_EQ(path_list_without("C:\\e", entry), (std::vector<std::string_view>{}));
  EXPECT_TRUE(path_list_contains("X;;\"c:\\E\"", entry));
  EXPECT_FALSE(path_list_contains("X;C:\\e\\;C:\\", entry));
}

}  // namespace
}  // namespace ovrim::cli

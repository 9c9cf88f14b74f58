/*
 * Checks that revealing an export writes the ZIP's path as the first line of a log under the
 * machine root, and that a missing ZIP, an unset root variable and a path with an embedded null
 * each fail.
 */
#include "diagnostics/reveal_export.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/testing/machine_root.hpp"

namespace ovrim::diagnostics::reveal_export_linux_test {
namespace {

TEST(RevealExport, ShowsTheSavedFileOrSaysWhyNot) {
  platform::testing::MachineRoot root;
  const auto zip = root.path() / "Downloads" / "export.zip";
  std::filesystem::create_directories(zip.parent_path());
  std::ofstream(zip) << "PK";

  ASSERT_TRUE(reveal_export(zip).ok());
  std::ifstream log(root.path() / "shell" / "revealed.txt");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, zip.string());

  const auto missing = reveal_export(root.path() / "Downloads" / "gone.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().detail, "Explorer could not reveal the diagnostic ZIP (0x80070002)");

  ::unsetenv("OVRIM_ROOT");
  // The ZIP still exists, so the different code comes from the unset variable.
  const auto no_shell = reveal_export(zip);
  ASSERT_FALSE(no_shell.ok());
  EXPECT_EQ(no_shell.error().detail, "Explorer could not reveal the diagnostic ZIP (0x80004005)");

  // The explicit length 7 keeps the null byte and the text after it.
  EXPECT_FALSE(reveal_export(std::string("a\0b.zip", 7)).ok());
}

}  // namespace
}  // namespace ovrim::diagnostics::reveal_export_linux_test

/*
 * Checks that opening a bounded file refuses symbolic links, whether the link is a folder on the
 * way or the file itself. Both links lead to the same real file, which is opened directly as well,
 * so a refusal can only come from the link.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "diagnostics/bounded_file.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::diagnostics::bounded_file_linux_test {
namespace {

// Gives kSystem when the open unexpectedly succeeded, so the comparison in the caller fails too
// instead of std::get throwing.
OpenFailure failure(const BoundedOpen& opened) {
  EXPECT_TRUE(std::holds_alternative<OpenError>(opened));
  return std::holds_alternative<OpenError>(opened) ? std::get<OpenError>(opened).kind
                                                   : OpenFailure::kSystem;
}

TEST(BoundedFileLinuxTest, LinksAnywhereOnThePathAreRefused) {
  platform::testing::TempFolder folder;
  const auto real = folder.path() / "real";
  std::filesystem::create_directories(real);
  std::ofstream(real / "file.jsonl") << "{}";
  std::filesystem::create_directory_symlink(real, folder.path() / "linked");
  std::filesystem::create_symlink(real / "file.jsonl", folder.path() / "file-link");

  // The two bytes written lie well under the bound of 10, so size plays no part.
  EXPECT_TRUE(
      std::holds_alternative<BoundedFile>(open_bounded_regular_file(real / "file.jsonl", 10)));
  EXPECT_EQ(failure(open_bounded_regular_file(folder.path() / "linked" / "file.jsonl", 10)),
            OpenFailure::kPermissionDenied);
  EXPECT_EQ(failure(open_bounded_regular_file(folder.path() / "file-link", 10)),
            OpenFailure::kPermissionDenied);
}

}  // namespace
}  // namespace ovrim::diagnostics::bounded_file_linux_test

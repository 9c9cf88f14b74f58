/*
 * Builds a real tree under the temporary folder, with nested folders, a read-only file and a link
 * that leads outside it, and checks what remove_folder_tree takes away and what it leaves.
 */
#include "platform/tree_removal.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/uuid.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

TEST(TreeRemovalContractTest, RemovesNestedFoldersAndReadOnlyFilesButNoLinkTarget) {
  const fs::path base =
      fs::temp_directory_path() / ("ovrim-tree-" + common::format_uuid(common::new_uuid_v4()));
  fs::create_directories(base / "data" / "a" / "b");
  fs::create_directories(base / "outside");
  std::ofstream(base / "data" / "a" / "b" / "file") << "x";
  std::ofstream(base / "data" / "read-only") << "x";
  std::ofstream(base / "outside" / "keep") << "x";
  fs::permissions(base / "data" / "read-only", fs::perms::owner_read);
  std::error_code link_error;
  // A failure is only stored, so on a system that cannot make links the test still runs and checks
  // the rest.
  fs::create_directory_symlink(base / "outside", base / "data" / "a" / "link", link_error);

  EXPECT_EQ(remove_folder_tree(base / "data"), kErrorSuccess);
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "data")));
  EXPECT_TRUE(fs::exists(base / "outside" / "keep")) << "the link's target stays";
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace ovrim::platform

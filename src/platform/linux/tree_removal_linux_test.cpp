/*
 * Checks that removing a tree takes links away without touching what they point to. Every test
 * gets a fresh base with a data tree to delete and an outside tree that has to survive. The file
 * "precious" is the witness: if a link were followed, it would be gone.
 */
#include "platform/tree_removal.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/uuid.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

class TreeRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random name keeps test runs that share the temporary folder apart.
    base_ =
        fs::temp_directory_path() / ("ovrim-tree-" + common::format_uuid(common::new_uuid_v4()));
    fs::create_directories(base_ / "data" / "logs" / "deep");
    fs::create_directories(base_ / "outside" / "keep");
    std::ofstream(base_ / "data" / "logs" / "deep" / "a.jsonl") << "x";
    std::ofstream(base_ / "outside" / "keep" / "precious") << "x";
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(TreeRemovalTest, LinksInsideAreRemovedNotFollowed) {
  fs::create_directory_symlink(base_ / "outside", base_ / "data" / "logs" / "to-folder");
  fs::create_symlink(base_ / "outside" / "keep" / "precious", base_ / "data" / "to-file");
  // The target does not exist, so this link can be removed only if it is treated as an entry in
  // its own right.
  fs::create_symlink(base_ / "nowhere", base_ / "data" / "dangling");
  EXPECT_EQ(remove_folder_tree(base_ / "data"), kErrorSuccess);
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "data")));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "keep" / "precious"));
}

TEST_F(TreeRemovalTest, ALinkAsTheFolderItselfIsRemovedAlone) {
  // Here the link is the very folder asked for, so refusing links must already apply to the top
  // name and not just to entries found inside.
  fs::create_directory_symlink(base_ / "outside", base_ / "link");
  EXPECT_EQ(remove_folder_tree(base_ / "link"), kErrorSuccess);
  // symlink_status looks at the link itself, whereas a plain exists would report on its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "link")));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "keep" / "precious"));
}

TEST_F(TreeRemovalTest, AMissingFolderIsReported) {
  // The parent exists, so the error comes from opening the entry itself; a missing tree is not
  // counted as success.
  EXPECT_EQ(remove_folder_tree(base_ / "absent"), kErrorFileNotFound);
}

}  // namespace
}  // namespace ovrim::platform

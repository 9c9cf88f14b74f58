// Links are reported as links and never followed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/nofollow_files.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

// Covers a link to a file, a link to a folder and a dangling link, since each could lead a call to
// a different object.
TEST(NofollowFilesLinux, LinksAreSeenNotFollowed) {
  testing::TempFolder folder;
  const fs::path& base = folder.path();
  std::ofstream(base / "target") << "secret";
  fs::create_symlink(base / "target", base / "file-link");
  fs::create_directory_symlink(base, base / "dir-link");

  const auto file_link = read_path_attributes(base / "file-link");
  ASSERT_TRUE(file_link.ok());
  EXPECT_TRUE(file_link->is_link);
  const auto dir_link = read_path_attributes(base / "dir-link");
  ASSERT_TRUE(dir_link.ok());
  EXPECT_TRUE(dir_link->is_link);
  // Would be true if the attributes came from the link's target, because dir-link points at the
  // base folder itself.
  EXPECT_FALSE(dir_link->is_directory);
  EXPECT_FALSE(read_file_nofollow(base / "file-link", 100).ok());
  // Creating a file where a dangling link points does not follow the link.
  fs::create_symlink(base / "elsewhere", base / "dangling");
  // The link already occupies the name, so exclusive creation fails, and the next check shows that
  // nothing appeared at its target.
  EXPECT_FALSE(AppendFile::create_new(base / "dangling").ok());
  EXPECT_FALSE(fs::exists(base / "elsewhere"));
}

// No writer ever opens the pipe, so a blocking open for reading would hang the test here. The read
// succeeds with no bytes because a FIFO is not a regular file.
TEST(NofollowFilesLinux, AFifoDoesNotStallTheReader) {
  testing::TempFolder folder;
  const fs::path& base = folder.path();
  ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
  const auto read = read_file_nofollow(base / "pipe", 100);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->bytes.empty());
}

}  // namespace
}  // namespace ovrim::platform

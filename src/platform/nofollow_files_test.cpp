// Contract of the no-follow file seam that both builds answer alike.
#include "platform/nofollow_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/testing/temp_folder.hpp"

namespace ovrim::platform {
namespace nofollow_files_test {
namespace {

namespace fs = std::filesystem;

// Views the text's own bytes without a copy, so the text must outlive the span; the string
// literals used here do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class NofollowFilesTest : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  // Must stay below folder_: members are initialized in declaration order, and this one is set
  // from folder_.path().
  const fs::path& base_ = folder_.path();
};

TEST_F(NofollowFilesTest, AttributesOfFilesFoldersAndMissingPaths) {
  // The temporary stream is closed at the end of this statement, so all five bytes are written
  // before the attributes are read.
  std::ofstream(base_ / "f", std::ios::binary) << "12345";
  fs::create_directory(base_ / "d");
  const auto file = read_path_attributes(base_ / "f");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->is_directory);
  EXPECT_FALSE(file->is_link);
  EXPECT_EQ(file->size, 5u);
  const auto dir = read_path_attributes(base_ / "d");
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->is_directory);
  const auto missing = read_path_attributes(base_ / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), kNotFound);
}

TEST_F(NofollowFilesTest, ListingNamesFilesAndFolders) {
  auto empty = list_folder_names(base_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  std::ofstream(base_ / "a.jsonl") << "x";
  fs::create_directory(base_ / "sub");
  auto names = list_folder_names(base_);
  ASSERT_TRUE(names.ok());
  // The listing promises no order, so the names are sorted before they are compared.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.jsonl", "sub"}));
  EXPECT_FALSE(list_folder_names(base_ / "none").ok());
}

TEST_F(NofollowFilesTest, AppendFileIsNewAndAppends) {
  const fs::path path = base_ / "log.jsonl";
  auto file = AppendFile::create_new(path);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write_all(bytes_of("one\n")).ok());
  ASSERT_TRUE(file->write_all(bytes_of("two\n")).ok());
  // A second creation of the same name fails while the first stays usable.
  EXPECT_FALSE(AppendFile::create_new(path).ok());
  // Readers see the lines while the file is open.
  const auto read = read_file_nofollow(path, 100);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->bytes, "one\ntwo\n");
  // The open file may be deleted.
  EXPECT_TRUE(remove_file(path).ok());
  file->close();
  EXPECT_FALSE(file->is_open());
  // Checked after close, because Windows may keep a deleted file's name until its last handle is
  // closed.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(remove_file(path).ok()) << "a missing file counts as deleted";
}

TEST_F(NofollowFilesTest, BoundedReadReportsTheWholeSize) {
  const fs::path path = base_ / "big";
  std::ofstream(path, std::ios::binary) << std::string(3000, 'z');
  const auto read = read_file_nofollow(path, 1001);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->bytes.size(), 1001u);
  // The limit cuts the content to 1001 bytes, but the size still tells all 3000, so a caller can
  // see that the read was cut short.
  EXPECT_EQ(read->attributes.size, 3000u);
  const auto folder = read_file_nofollow(base_, 10);
  // Opening a folder may fail or succeed; when it succeeds, it must be reported as a directory
  // without content.
  if (folder.ok()) {
    EXPECT_TRUE(folder->attributes.is_directory);
    EXPECT_TRUE(folder->bytes.empty());
  }
}

}  // namespace
}  // namespace nofollow_files_test
}  // namespace ovrim::platform

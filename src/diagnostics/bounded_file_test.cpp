/*
 * Checks open_bounded_regular_file against real files in a temporary folder: the size bound, and
 * the failure kind for missing paths and for a folder.
 */
#include "diagnostics/bounded_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_folder.hpp"

namespace ovrim::diagnostics::bounded_file_test {
namespace {

// The stream closes on return, so the full size is on disk before the file is opened for the
// check.
void write_file(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

// When the open succeeded, this records a test failure and returns a placeholder kind, so std::get
// cannot throw.
OpenFailure failure(const BoundedOpen& opened) {
  EXPECT_TRUE(std::holds_alternative<OpenError>(opened));
  return std::holds_alternative<OpenError>(opened) ? std::get<OpenError>(opened).kind
                                                   : OpenFailure::kSystem;
}

TEST(BoundedFileTest, SizeBoundIsInclusive) {
  platform::testing::TempFolder folder;
  write_file(folder.path() / "exact", 100);
  write_file(folder.path() / "over", 101);
  auto exact = open_bounded_regular_file(folder.path() / "exact", 100);
  ASSERT_TRUE(std::holds_alternative<BoundedFile>(exact));
  EXPECT_EQ(std::get<BoundedFile>(exact).bytes, std::string(100, 'x'));
  EXPECT_EQ(failure(open_bounded_regular_file(folder.path() / "over", 100)),
            OpenFailure::kInvalidData);
}

// A missing parent folder gives the same kind as a missing file. An existing folder passes the
// path check and is refused by its attributes.
TEST(BoundedFileTest, MissingFilesAndFoldersAreRefusedByKind) {
  platform::testing::TempFolder folder;
  EXPECT_EQ(failure(open_bounded_regular_file(folder.path() / "absent", 10)),
            OpenFailure::kNotFound);
  EXPECT_EQ(failure(open_bounded_regular_file(folder.path() / "no" / "file", 10)),
            OpenFailure::kNotFound);
  EXPECT_EQ(failure(open_bounded_regular_file(folder.path(), 10)), OpenFailure::kInvalidData);
}

}  // namespace
}  // namespace ovrim::diagnostics::bounded_file_test

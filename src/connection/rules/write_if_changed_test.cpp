/*
 * Tells a skipped write from a replacement by the file's modification time: the value that `age`
 * returns must still be there after a skip and must be gone after a rewrite. The content is read
 * back as well, and the failure tests check the error code.
 */
#include "connection/rules/write_if_changed.hpp"

#include <gtest/gtest.h>

#include "connection/rules/rule_folder_fixture.hpp"
#include "platform/protected_dir.hpp"

namespace ovrim::connection {
namespace {

namespace fs = std::filesystem;

using WriteIfChangedTest = rules_test::RuleFolderTest;

TEST_F(WriteIfChangedTest, IdenticalProtectedFileIsLeftUntouched) {
  OVRIM_REQUIRE_PROTECTED_FOLDERS();
  const auto file = routing_ / "sites.json";
  ASSERT_TRUE(write_if_changed(file, "same").ok());
  // The skip depends on this: an unprotected file would be rewritten even with equal bytes.
  ASSERT_TRUE(platform::verify_protected_path(file).ok());
  const auto old = age(file);

  ASSERT_TRUE(write_if_changed(file, "same").ok());
  EXPECT_EQ(fs::last_write_time(file), old);
  EXPECT_EQ(read(file), "same");
}

TEST_F(WriteIfChangedTest, ChangedContentIsReplaced) {
  const auto file = routing_ / "sites.json";
  ASSERT_TRUE(write_if_changed(file, "abcd").ok());
  // Each text is compared with the one before it: same length but another last byte, a shorter
  // prefix, a longer text, then nothing. A comparison by size alone or by common prefix would miss
  // one of these.
  for (std::string_view next : {"abce", "abc", "abcde", ""}) {
    SCOPED_TRACE(std::string(next));
    // Needed in each pass, because the previous replacement gave the file a new time.
    const auto old = age(file);
    ASSERT_TRUE(write_if_changed(file, next).ok());
    EXPECT_EQ(read(file), next);
    EXPECT_NE(fs::last_write_time(file), old);
  }
}

TEST_F(WriteIfChangedTest, IdenticalUnprotectedFileIsReplacedByAProtectedOne) {
  const auto file = base_ / "apps.json";
  write_unprotected(file, "same");
  // The content is equal, so only the failed protection check can cause the rewrite below.
  ASSERT_FALSE(platform::verify_protected_path(file).ok());
  const auto old = age(file);

  ASSERT_TRUE(write_if_changed(file, "same").ok());
  EXPECT_EQ(read(file), "same");
  EXPECT_NE(fs::last_write_time(file), old);
#ifndef _WIN32
  // The replacement is a new file made by the service; on Windows it takes the folder's access
  // list, which for this plain test folder is not a protected one.
  EXPECT_TRUE(platform::verify_protected_path(file).ok());
#endif
}

TEST_F(WriteIfChangedTest, MissingFileIsCreated) {
  ASSERT_TRUE(write_if_changed(routing_ / "country.json", "x").ok());
  EXPECT_EQ(read(routing_ / "country.json"), "x");
}

TEST_F(WriteIfChangedTest, FailedReplacementIsStorageUnavailable) {
  const auto status = write_if_changed(base_ / "missing" / "sites.json", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "storageUnavailable");
  // A folder in the file's place cannot be replaced either.
  fs::create_directory(routing_ / "apps.json");
  EXPECT_EQ(write_if_changed(routing_ / "apps.json", "x").code(), "storageUnavailable");
}

}  // namespace
}  // namespace ovrim::connection

// Contract of the protected-folder seam that both builds answer alike.
#include "platform/protected_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_folder.hpp"
#include "platform/testing/wine.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

class ProtectedDirTest : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  const fs::path& base_ = folder_.path();
};

TEST_F(ProtectedDirTest, CreatesTheFolderAndAnswersAsTheCheckDoes) {
  // Where the system applies the descriptor (Windows, the Linux stand-in) both succeed; Wine
  // keeps its own folder security, so there both refuse.
  const bool applied = !testing::running_under_wine();
  const fs::path folder = base_ / "OvrimVPN";
  const auto created = create_protected_directory(folder);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(created.ok(), applied) << created.code();
  EXPECT_EQ(verify_protected_path(folder).ok(), applied);
  if (!applied) {
    EXPECT_EQ(created.code(), "permissionDenied");
  }
  EXPECT_EQ(create_protected_directory(folder).ok(), applied) << "an existing folder";
}

TEST_F(ProtectedDirTest, OnlyTheLastComponentIsCreated) {
  const auto status = create_protected_directory(base_ / "missing" / "OvrimVPN");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "storageUnavailable");
  EXPECT_FALSE(fs::exists(base_ / "missing"));
}

TEST_F(ProtectedDirTest, AFileInThePlaceOfTheFolderIsRefused) {
  const fs::path file = base_ / "OvrimVPN";
  std::ofstream(file) << "x";
  const auto status = create_protected_directory(file);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "permissionDenied");
}

TEST_F(ProtectedDirTest, AMissingPathFailsTheCheck) {
  const auto status = verify_protected_path(base_ / "absent");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "permissionDenied");
}

}  // namespace
}  // namespace ovrim::platform

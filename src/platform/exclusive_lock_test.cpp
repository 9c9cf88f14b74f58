// Contract of the exclusive file lock that both builds answer alike.
#include "platform/exclusive_lock.hpp"

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.hpp"

namespace ovrim::platform {
namespace {

TEST(ExclusiveFileLock, SecondHolderIsRefusedAtOnceUntilTheFirstCloses) {
  testing::TempFolder folder;
  const auto path = folder.path() / "update-recovery.lock";
  auto first = ExclusiveFileLock::acquire(path);
  ASSERT_TRUE(first.ok()) << first.error().detail;
  EXPECT_TRUE(std::filesystem::exists(path));
  const auto second = ExclusiveFileLock::acquire(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.code(), "busy");
  first->release();
  EXPECT_TRUE(ExclusiveFileLock::acquire(path).ok());
}

}  // namespace
}  // namespace ovrim::platform

/*
 * Asks the real system for the five folders and checks that each comes back as an absolute path.
 */
#include <gtest/gtest.h>

#include "platform/known_folders.hpp"

namespace ovrim::platform {
namespace {

TEST(KnownFoldersWindows, EveryFolderIsAnAbsolutePath) {
  for (auto folder :
       {KnownFolder::kProgramData, KnownFolder::kProgramFiles, KnownFolder::kLocalAppData,
        KnownFolder::kRoamingAppData, KnownFolder::kProfile}) {
    const auto result = known_folder_path(folder);
    ASSERT_TRUE(result.ok()) << static_cast<int>(folder);
    EXPECT_TRUE(result->is_absolute()) << result->string();
  }
  // A 32-bit build would get "Program Files (x86)" here on 64-bit Windows.
  EXPECT_EQ(known_folder_path(KnownFolder::kProgramFiles)->filename(), "Program Files");
}

}  // namespace
}  // namespace ovrim::platform

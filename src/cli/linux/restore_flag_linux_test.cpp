// The restore flag file in the user's desktop data folder on the machine-root stand-in.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/send_command.hpp"
#include "platform/product_folders.hpp"
#include "platform/testing/machine_root.hpp"

namespace ovrim::cli {
namespace {

TEST(RestoreFlag, WritesTrueIntoAPrivateDataFolder) {
  platform::testing::MachineRoot root;
  for (int round = 0; round < 2; ++round) {  // the second round replaces the file
    ASSERT_TRUE(write_restore_flag_file());
  }
  const auto folder = platform::user_data_dir_path();
  ASSERT_TRUE(folder);
  std::ifstream in(*folder / std::string(kRestoreFlagFile), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "true");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace ovrim::cli

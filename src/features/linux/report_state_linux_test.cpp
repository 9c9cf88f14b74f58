// The report queue's folder on the Linux build: made private to the user, and an existing folder
// that admits others is refused rather than written into.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "features/diagnostic_reporting.hpp"
#include "features/report_state.hpp"
#include "platform/testing/machine_root.hpp"

namespace ovrim::features::report_state_linux_test {
namespace {

namespace fs = std::filesystem;

TEST(ReportStateOnLinux, TheFolderIsPrivateAndAnOpenOneIsRefused) {
  platform::testing::MachineRoot root;
  const auto file = report_state_path();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename(), "diagnostic-reports.json");
  EXPECT_EQ(file->parent_path().filename(), "com.ovrimvpn.desktop");
  EXPECT_EQ(file->parent_path().parent_path().filename(), "Roaming");

  const ReportState state = fresh_report_state();
  ASSERT_TRUE(save_report_state(state, *file));
  struct stat info {};
  ASSERT_EQ(::stat(file->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(load_report_state(*file).installation, state.installation);

  ASSERT_EQ(::chmod(file->parent_path().c_str(), 0777), 0);
  ReportState changed = state;
  changed.count = 5;
  EXPECT_FALSE(save_report_state(changed, *file));
  EXPECT_EQ(load_report_state(*file).count, 0u);
}

TEST(ReportStateOnLinux, NoRoamingFolderNoReporting) {
  platform::testing::MachineRoot root;
  ::unsetenv("OVRIM_ROOT");
  EXPECT_FALSE(report_state_path());
  EXPECT_FALSE(program_reporting(nullptr, {}, nullptr));
}

}  // namespace
}  // namespace ovrim::features::report_state_linux_test

// "--stop-app" and "--find-app" with real processes: copies of this test program, named like the
// desktop programs, kept alive by a helper test that only waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

#include "common/uuid.hpp"
#include "platform/product_folders.hpp"
#include "platform/running_executable.hpp"
#include "platform/user_launch.hpp"
#include "service/cli/cli_test_support.hpp"
#include "service/cli/desktop_app.hpp"

namespace ovrim::service {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Run only as a child of the tests below: says it is up (Wine's console host for it is then up
// too, and ending the child does not leave that host behind), then waits.
TEST(DesktopAppHelper, DISABLED_StayAlive) {
  const auto self = platform::running_executable_path();
  ASSERT_TRUE(self);
  // The temporary stream closes the file at the end of this statement. run_copy waits for exactly
  // this name, the program's path plus ".ready", so both places must change together.
  std::ofstream(self->string() + ".ready") << "up";
  // Bounds the child's life, so a copy that is never terminated still ends by itself.
  std::this_thread::sleep_for(std::chrono::minutes(2));
}

class DesktopAppWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new UUID keeps runs apart, so leftovers of one cannot disturb another.
    base = fs::temp_directory_path() / ("ovrim-app-" + common::format_uuid(common::new_uuid_v4()));
    install = base / "OvrimVPN";
    other = base / "elsewhere";
    fs::create_directories(install);
    fs::create_directories(other);
    setup.context.install_dir = [this]() -> common::Result<fs::path> { return install; };
  }
  void TearDown() override {
    // All children are told to end before any is waited for, so their endings overlap. The wait
    // comes before the folder is deleted because Windows does not delete the file of a running
    // program.
    for (auto& process : children) (void)process.terminate(1);
    for (auto& process : children) (void)process.wait(milliseconds(5000));
    children.clear();
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // Returns a reference into children. A caller that keeps it must reserve room for all its copies
  // first, or a later push_back may move the handles and leave it dangling.
  platform::ProcessHandle& run_copy(const fs::path& folder, const std::string& name) {
    const auto program = folder / name;
    fs::copy_file(*platform::running_executable_path(), program, fs::copy_options::skip_existing);
    auto started = platform::start_process_hidden(
        program,
        {"--gtest_filter=DesktopAppHelper.DISABLED_StayAlive", "--gtest_also_run_disabled_tests"},
        folder);
    EXPECT_TRUE(started);
    children.push_back(std::move(*started));
    const fs::path ready = program.string() + ".ready";
    // Waits up to 3000 × 10 ms, about 30 seconds plus overhead, for the child's file.
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(ready));
    return children.back();
  }

  // Exit code 1 tells a stopped child from one whose two minutes ran out, which would pass its
  // test and exit with 0.
  static bool ended_with_one(platform::ProcessHandle& process) {
    return process.wait(milliseconds(5000)).outcome == platform::WaitOutcome::kEnded &&
           *process.exit_code() == 1;
  }

  testing::TestSetup setup;
  fs::path base;
  fs::path install;
  fs::path other;
  std::vector<platform::ProcessHandle> children;
};

TEST_F(DesktopAppWindowsTest, StopsBothProgramsAndNothingElse) {
  children.reserve(3);
  auto& launcher = run_copy(install, "ardenix.exe");
  auto& desktop = run_copy(install, "quillet.exe");
  // Same file name as the desktop program but another folder, so only the folder can tell them
  // apart.
  auto& stranger = run_copy(other, "quillet.exe");
  ASSERT_TRUE(*find_desktop_app(setup.context));
  ASSERT_TRUE(stop_desktop_app(setup.context)) << setup.output.err;
  EXPECT_TRUE(ended_with_one(launcher));
  EXPECT_TRUE(ended_with_one(desktop));
  // A zero wait just asks for the state: timed out means still running.
  EXPECT_EQ(stranger.wait(milliseconds(0)).outcome, platform::WaitOutcome::kTimedOut);
  EXPECT_FALSE(*find_desktop_app(setup.context));
}

TEST_F(DesktopAppWindowsTest, TheInstallationFolderMatchesInAnyLetterCase) {
  children.reserve(1);
  auto& desktop = run_copy(install, "quillet.exe");
  // The copy was started under the folder's original spelling; only the context's path is in upper
  // case.
  std::string shouted = platform::path_text(install);
  std::transform(shouted.begin(), shouted.end(), shouted.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  setup.context.install_dir = [&]() -> common::Result<fs::path> {
    return platform::path_from_text(shouted);
  };
  ASSERT_TRUE(stop_desktop_app(setup.context)) << setup.output.err;
  EXPECT_TRUE(ended_with_one(desktop));
}

}  // namespace
}  // namespace ovrim::service

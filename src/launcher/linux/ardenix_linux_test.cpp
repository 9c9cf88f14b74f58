// The built launcher's Linux stand-in started as a real process beside a stand-in tray app.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/build_files.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::launcher {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so a missing log or report shows up as a
// failed comparison.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LinuxLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto built = platform::testing::find_in_build("apps/ardenix");
    ASSERT_TRUE(built) << "apps/ardenix is built before its tests";
    fs::create_directories(install_);
    fs::create_directories(local_);
    // Copied into a folder of its own, so each test decides whether a "quillet" stands beside the
    // launcher.
    fs::copy_file(*built, install_ / "ardenix");
  }

  // Runs the launcher through the shell with LOCALAPPDATA set; its exit status.
  int run(const std::string& arguments) {
    // The paths are single-quoted, but the arguments go in raw, so a caller must quote whatever
    // the shell should keep together.
    const std::string command = "LOCALAPPDATA='" + local_.string() + "' '" +
                                (install_ / "ardenix").string() + "' " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    // The raw status packs the exit code with other bits: exit 3 arrives as 768 and is unpacked to
    // 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Must stay the first field, because the paths below are initialised from it in declaration
  // order.
  platform::testing::TempFolder root_;
  fs::path install_ = root_.path() / "install";
  fs::path local_ = root_.path() / "local";
  fs::path report_ = local_ / "OvrimVPN" / "launcher-error.txt";
};

TEST_F(LinuxLauncherTest, TheTrayAppGetsTheArgumentsAndItsExitCodeComesBack) {
  const fs::path log = root_.path() / "args";
  {
    // The inner scope closes the script before it runs; Linux refuses to execute a file still open
    // for writing.
    std::ofstream fake(install_ / "quillet");
    fake << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >'" << log.string()
         << "'\nexit 3\n";
  }
  fs::permissions(install_ / "quillet", fs::perms::owner_all);
  EXPECT_EQ(run("--background 'com.ovrimvpn.desktop://open?a=1 b'"), 3);
  // The brackets show where each argument ends, proving the link with a space stayed one argument.
  EXPECT_EQ(read_bytes(log), "[--background][com.ovrimvpn.desktop://open?a=1 b]");
  EXPECT_FALSE(fs::exists(report_));
}

TEST_F(LinuxLauncherTest, AMissingTrayAppIsReportedInTheWindowsBytes) {
  EXPECT_EQ(run(""), 2);
  const std::string text =
      "Ovrim VPN could not start. Please run the installer again.\r\n\r\nLaunch step: create "
      "UI\r\nWindows error: "
      "0x00000002";
  std::string expected = "\xFF\xFE";
  // Each ASCII character becomes its byte and a zero, so 'O' gives 4F 00.
  for (char c : text) expected.append({c, '\0'});
  EXPECT_EQ(read_bytes(report_), expected);
}

}  // namespace
}  // namespace ovrim::launcher

// The built bootstrapper, carrying a stand-in installer, started as a real process.
#include <windows.h>
// windows.h first
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "platform/testing/temp_folder.hpp"
#include "platform/testing/windows_child.hpp"
#include "platform/testing/wine.hpp"

namespace ovrim::bootstrap {
namespace {

namespace fs = std::filesystem;

// Looks beside the running test program, so the result does not depend on the working directory.
fs::path beside_tests(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / name;
}

fs::path program_data() {
  PWSTR folder = nullptr;
  SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
  fs::path path(folder);
  CoTaskMemFree(folder);
  return path;
}

std::wstring read_wide(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()),
                      bytes.size() / sizeof(wchar_t));
}

class SetupProgramTest : public ::testing::Test {
 protected:
  // Runs the bootstrapper with the whole command line given; its exit code.
  DWORD run(std::wstring command_line) {
    SetEnvironmentVariableW(L"OVRIM_FAKE_INSTALLER_LOG", log_.c_str());
    SetEnvironmentVariableW(L"OVRIM_FAKE_INSTALLER_EXIT", L"7");
    return platform::testing::run_and_wait(beside_tests(L"bootstrap_test_setup.exe"),
                                           std::move(command_line));
  }

  // Must stay above log_: members are initialised in declaration order, and log_ is built from
  // this folder's path.
  platform::testing::TempFolder root_;
  fs::path log_ = root_.path() / "installer.log";
};

TEST_F(SetupProgramTest,
       ElevatedAndSilentRunsTheCheckedInstallerWithTheArgumentsAndRemovesItsFolder) {
  // Without elevation the installer is started through the "runas" verb, which would wait for
  // someone to answer the prompt.
  if (!IsUserAnAdmin()) GTEST_SKIP() << "needs an elevated test run";
  EXPECT_EQ(
      run(L"\"C:\\Users\\u\\Downloads\\solvane.exe\"  /S /UPDATE /D=C:\\Program Files\\OvrimVPN"),
      7u);
  const std::wstring logged = read_wide(log_);
  std::wsmatch match;
  // Group 1 is the setup folder's path, 2 its name, 3 the arguments and 4 the second line. The dot
  // does not match a line break, so the arguments cannot run into the second line.
  const std::wregex line(
      LR"re(^"(.*\\(com\.ovrimvpn\.desktop-setup-[0-9a-f]{32}))\\OvrimVPN Installer\.exe" (.*)\n(.*)$)re");
  ASSERT_TRUE(std::regex_match(logged, match, line)) << fs::path(logged).string();
  EXPECT_EQ(fs::path(match[1].str()).parent_path(), program_data());
  EXPECT_EQ(match[3].str(), L"/S /UPDATE /D=C:\\Program Files\\OvrimVPN");
  EXPECT_EQ(match[4].str(), L"locked") << "nobody may replace the checked installer while it runs";
  EXPECT_FALSE(fs::exists(match[1].str())) << "the setup folder is removed";
}

// Without a desktop (Wine in the tests) a box closes at once without OK: the run ends as declined,
// or as failed where no box was wanted.
TEST_F(SetupProgramTest, ABoxNotAnsweredOkEndsTheRunBeforeAnythingRuns) {
  if (!platform::testing::running_under_wine()) GTEST_SKIP() << "would wait for a user at the box";
  // 1223 is ERROR_CANCELLED, the system's code for an action the user called off.
  EXPECT_EQ(run(L"solvane.exe /s"), 1223u)
      << "a lower-case /s is not silent: the confirmation comes";
  EXPECT_EQ(run(L"\"C:\\Users\\u\\Downloads\\solvane.exe /S"), 1u)
      << "a program name whose quote never closes";
  EXPECT_FALSE(fs::exists(log_)) << "the installer never ran";
}

}  // namespace
}  // namespace ovrim::bootstrap

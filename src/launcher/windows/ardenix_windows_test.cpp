// The built launcher started as a real process, beside a stand-in tray app or none.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/testing/build_files.hpp"
#include "platform/testing/temp_folder.hpp"
#include "platform/testing/windows_child.hpp"

namespace ovrim::launcher {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The report's bytes: a byte-order mark and the UTF-16LE text.
std::string report_bytes(const std::string& step, const std::string& digits) {
  const std::string text =
      "Ovrim VPN could not start. Please run the installer again.\r\n\r\nLaunch step: " + step +
      "\r\nWindows error: 0x" + digits;
  std::string bytes = "\xFF\xFE";
  for (char c : text) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

// Starts the launcher with its own environment, LOCALAPPDATA replaced (or removed when empty) and
// the stand-in's settings added, and waits for it.
DWORD run_launcher(const fs::path& program, const std::wstring& tail,
                   const std::wstring& local_app_data, const fs::path& fake_log) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != 0; entry += std::wcslen(entry) + 1) {
    if (_wcsnicmp(entry, L"LOCALAPPDATA=", 13) == 0) continue;
    block.append(entry).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  if (!local_app_data.empty()) block.append(L"LOCALAPPDATA=" + local_app_data).push_back(L'\0');
  block.append(L"OVRIM_FAKE_UI_LOG=" + fake_log.wstring()).push_back(L'\0');
  block.append(L"OVRIM_FAKE_UI_EXIT=3").push_back(L'\0');
  block.push_back(L'\0');

  return platform::testing::run_and_wait(program, L"\"" + program.wstring() + L"\"" + tail,
                                         block.data());
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto launcher = platform::testing::find_in_build("apps/ardenix.exe");
    ASSERT_TRUE(launcher) << "apps/ardenix.exe is built before its tests";
    fs::create_directories(install_);
    fs::copy_file(*launcher, install_ / "ardenix.exe");
    fs::create_directories(local_);
  }

  platform::testing::TempFolder root_;
  fs::path install_ = root_.path() / "Program Files" / "OvrimVPN";
  fs::path local_ = root_.path() / "Local";
  fs::path report_ = local_ / "OvrimVPN" / "launcher-error.txt";
  fs::path fake_log_ = root_.path() / "fake-ui.log";
};

TEST_F(LauncherTest, AMissingTrayAppFailsCreateWithItsErrorAndReplacesTheReport) {
  fs::create_directories(report_.parent_path());
  std::ofstream(report_) << std::string(4096, 'x');  // an older, longer report
  const DWORD exit_code =
      run_launcher(install_ / "ardenix.exe", L" --background", local_.wstring(), fake_log_);
  EXPECT_EQ(exit_code, 2u);
  EXPECT_EQ(read_bytes(report_), report_bytes("create UI", "00000002"));
}

TEST_F(LauncherTest, WithoutLocalAppDataTheExitCodeStillCarriesTheError) {
  const DWORD exit_code = run_launcher(install_ / "ardenix.exe", L"", L"", fake_log_);
  EXPECT_EQ(exit_code, 2u);
  EXPECT_FALSE(fs::exists(report_.parent_path()));
}

// The tray app runs only with the extension-point policy in force: then it gets the launcher's
// tail after its quoted path and its exit code comes back; where the system does not hold the
// policy (Wine keeps no mitigation policies), the suspended tray app is ended before it ran one
// instruction of its own and the report names the policy step.
TEST_F(LauncherTest, TheTrayAppRunsOnlyUnderTheMitigationPolicy) {
  const auto fake = platform::testing::find_in_build("src/launcher/launcher_fake_ui.exe");
  ASSERT_TRUE(fake) << "the stand-in tray app is built before the tests";
  fs::copy_file(*fake, install_ / "quillet.exe");
  const DWORD exit_code =
      run_launcher(install_ / "ardenix.exe", L" \"com.ovrimvpn.desktop://open?a=1 b\"",
                   local_.wstring(), fake_log_);
  if (fs::exists(fake_log_)) {
    EXPECT_EQ(exit_code, 3u);
    const std::string logged = read_bytes(fake_log_);
    const std::wstring line(reinterpret_cast<const wchar_t*>(logged.data()),
                            logged.size() / sizeof(wchar_t));
    EXPECT_EQ(line, L"\"" + (install_ / "quillet.exe").wstring() +
                        L"\" \"com.ovrimvpn.desktop://open?a=1 b\"");
    EXPECT_FALSE(fs::exists(report_));
  } else {
    EXPECT_EQ(exit_code, 5023u);
    EXPECT_EQ(read_bytes(report_), report_bytes("verify policy", "0000139F"));
  }
}

}  // namespace
}  // namespace ovrim::launcher

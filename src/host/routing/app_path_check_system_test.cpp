// The path check on this machine's own facts: Windows (under Wine) on its temporary and system
// folders, Linux on a simulated machine root.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/routing/app_path_check.hpp"
#include "platform/product_folders.hpp"
#include "platform/testing/machine_root.hpp"

#ifndef _WIN32
#include "platform/http/test_support/scoped_env.hpp"
#endif

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;

// "=" and the stored path, or the refusal's word.
std::string stored(std::string_view path) {
  std::string out = "=";
  out += path;
  return out;
}
std::string answer(const common::Result<std::string>& result) {
  return result ? stored(*result) : result.code();
}

class SystemAppPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    base_ = fs::weakly_canonical(root_.path());
#else
    env_.set("SystemRoot", "C:\\Windows");
    base_ = root_.path() / "Work";
    fs::create_directories(root_.path() / "Windows");
    std::ofstream(root_.path() / "Windows" / "notepad.exe") << "MZ";
#endif
    fs::create_directories(base_ / "Tool" / "app-2.0.1");
    std::ofstream(base_ / "Tool" / "app-2.0.1" / "tool.exe") << "MZ";
    std::ofstream(base_ / "Tool" / "readme.txt") << "text";
  }

  // The Windows path text of a file below the base folder.
  std::string text_of(const fs::path& relative) const {
#ifdef _WIN32
    return platform::path_text(base_ / relative);
#else
    std::string text = "C:\\Work";
    for (const auto& part : relative) text += "\\" + platform::path_text(part);
    return text;
#endif
  }

  platform::testing::MachineRoot root_;
  fs::path base_;
#ifndef _WIN32
  platform::http::test_support::ScopedEnv env_;
#endif
};

TEST_F(SystemAppPathTest, ChecksAgainstTheMachine) {
  EXPECT_EQ(answer(validate_app_path(text_of("Tool"))), stored(text_of("Tool")));
  std::string padded = " ";
  padded += text_of("Tool/app-2.0.1/tool.exe");
  padded += " ";
  EXPECT_EQ(answer(validate_app_path(padded)), stored(text_of("Tool")));
  EXPECT_EQ(validate_app_path(text_of("Tool/readme.txt")).code(), "unsupportedAppPath");
  EXPECT_EQ(validate_app_path(text_of("Tool/absent.exe")).code(), "appNotFound");
  EXPECT_EQ(validate_app_path("C:\\Windows\\notepad.exe").code(), "systemAppNotAllowed");
  const auto own = platform::own_executable_text();
  ASSERT_TRUE(own.has_value());
#ifndef _WIN32
  // The stand-in's own program runs from the installation folder.
  fs::create_directories(root_.path() / "Program Files" / "OvrimVPN");
  std::ofstream(root_.path() / "Program Files" / "OvrimVPN" / "quillet.exe") << "MZ";
  EXPECT_EQ(validate_app_path("C:\\Program Files\\OvrimVPN\\quillet.exe").code(),
            "ownAppNotAllowed");
#else
  EXPECT_EQ(validate_app_path(*own).code(), "ownAppNotAllowed");
#endif
}

}  // namespace
}  // namespace ovrim::host

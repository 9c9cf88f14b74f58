// `quillet --cleanup-for-uninstall` as the service starts it: a child process over a planted data
// folder, whose exit code is the clean-up's and which never follows a link out of the folder.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/cli_installer.hpp"
#include "platform/testing/planted_files.hpp"
#include "tray/testing/quillet_child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ovrim::tray::testing;
using ovrim::platform::testing::file_text;
using ovrim::platform::testing::plant_file;
using ovrim::platform::testing::present;

class QuilletCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_desktop_root("tray-cleanup-");
    ASSERT_FALSE(root_.empty());
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    local_ = root_ / "ovrim" / "Users" / user->pw_name / "AppData" / "Local";
    data_ = local_ / "OvrimVPN";
    outside_ = root_ / "outside";
    plant_file(outside_ / "keep.txt", "keep");
    plant_file(outside_ / "credentials.bin", "keep");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The clean-up mode's exit code.
  std::optional<int> run_cleanup() {
    Child child = spawn_quillet(root_, {"--cleanup-for-uninstall"});
    EXPECT_GT(child.pid, 0);
    auto code = wait_exit(child.pid, 60s);
    ::close(child.out);
    return code;
  }

  void outside_untouched() {
    EXPECT_EQ(file_text(outside_ / "keep.txt"), "keep");
    EXPECT_EQ(file_text(outside_ / "credentials.bin"), "keep");
  }

  fs::path root_, local_, data_, outside_;
};

TEST_F(QuilletCleanup, DeletesTheDataAndLeavesWhatLinksPointTo) {
  // Unreadable credentials: nothing is sent anywhere, and the file still goes.
  plant_file(data_ / "credentials.bin", "not a protected blob");
  for (const char* name : {"preferences.json", "restore-internet.json", "launcher-error.txt",
                           "staged-update.json", "agent-cli.json"})
    plant_file(data_ / name, "{}");
  plant_file(data_ / "logs" / "diagnostics" / "1.jsonl", "{}");
  fs::create_directory_symlink(outside_, data_ / "logs" / "linked-folder");
  fs::create_symlink(outside_ / "keep.txt", data_ / "logs" / "linked-file");
  // A folder the app would remove whole is a link here: it is left alone, and so the data folder
  // stays.
  fs::create_directory_symlink(outside_, data_ / "analytics-tovel");

  EXPECT_EQ(run_cleanup(), 0);
  for (const char* name : {"credentials.bin", "preferences.json", "restore-internet.json",
                           "launcher-error.txt", "staged-update.json", "agent-cli.json", "logs"})
    EXPECT_FALSE(present(data_ / name)) << name;
  EXPECT_TRUE(fs::is_symlink(data_ / "analytics-tovel"));
  outside_untouched();
}

TEST_F(QuilletCleanup, WithoutAnyDataTheFolderIsGoneAndTheCodeIsZero) {
  EXPECT_EQ(run_cleanup(), 0);
  // The mode's own run journal lived in the data folder too.
  EXPECT_FALSE(present(data_));
}

TEST_F(QuilletCleanup, ADataFolderThatIsALinkEndsWithFourAndNothingBehindItIsTouched) {
  fs::create_directory_symlink(outside_, data_);
  EXPECT_EQ(run_cleanup(), 4);
  EXPECT_TRUE(fs::is_symlink(data_));
  outside_untouched();
  EXPECT_FALSE(present(outside_ / "logs"));
}

TEST_F(QuilletCleanup, AFileThatCannotBeDeletedEndsWithFive) {
  plant_file(data_ / "credentials.bin", "x");
  plant_file(data_ / "preferences.json" / "inner", "x");
  plant_file(data_ / "staged-update.json", "{}");
  EXPECT_EQ(run_cleanup(), 5);
  EXPECT_FALSE(present(data_ / "credentials.bin"));
  EXPECT_TRUE(present(data_ / "staged-update.json"));
}

// What the command-line client put into the user's profile (the coding-agent skills, the user
// path entry and its state file) goes with the clean-up; a skill folder that is not ours stays.
TEST_F(QuilletCleanup, TakesAwayTheCommandLineClientsSkillsAndPathEntry) {
  const fs::path profile = local_.parent_path().parent_path();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"cli", "install"},
                                               {"skill", "install", "claude"},
                                               {"skill", "install", "codex"}}) {
    Child child = spawn_program(OVRIM_CLI_PROGRAM, root_, args);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(wait_exit(child.pid, 30s), 0) << args[0] << " " << args[1];
    ::close(child.out);
  }
  ASSERT_TRUE(present(profile / ".claude" / "skills" / "ovrimvpn" / "SKILL.md"));
  ASSERT_TRUE(present(profile / ".agents" / "skills" / "ovrimvpn" / "SKILL.md"));
  ASSERT_TRUE(present(data_ / "agent-cli.json"));
  const std::string program_folder = fs::path(OVRIM_CLI_PROGRAM).parent_path().string();
  // The user's path as the stand-in's registry holds it for the children started here.
  auto path_value = [&] {
    ::setenv("OVRIM_ROOT", (root_ / "ovrim").c_str(), 1);
    auto text = ovrim::cli::read_user_registry_text(ovrim::cli::kEnvironmentKey,
                                                    ovrim::cli::kUserPathValue);
    ::unsetenv("OVRIM_ROOT");
    return text ? *text : std::string("unreadable");
  };
  ASSERT_NE(path_value().find(program_folder), std::string::npos) << path_value();
  // Somebody else's skill of the same name is never removed.
  plant_file(profile / ".claude" / "skills" / "ovrimvpn" / "notes.txt", "theirs");

  EXPECT_EQ(run_cleanup(), 0);
  EXPECT_FALSE(present(profile / ".agents" / "skills" / "ovrimvpn"));
  EXPECT_EQ(file_text(profile / ".claude" / "skills" / "ovrimvpn" / "notes.txt"), "theirs");
  EXPECT_EQ(path_value().find(program_folder), std::string::npos);
  EXPECT_FALSE(present(data_ / "agent-cli.json"));
}

}  // namespace

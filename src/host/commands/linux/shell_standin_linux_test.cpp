// The helpers over the Linux stand-ins of the shell: real programs started "elevated" (the test
// runs as root), the answers the stand-in can be told to give, and the login Run value's bytes.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "host/commands/shell_links.hpp"
#include "platform/linux/account_sid.hpp"
#include "platform/product_folders.hpp"
#include "platform/shell/shell_actions.hpp"
#include "platform/testing/machine_root.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing gives an empty string, which wait_for treats as not written yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShellStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "elevation is given only to root";
  }

  // Read from the environment at each call. OVRIM_ROOT must be set, since a path cannot be made
  // from a null pointer.
  fs::path root() const { return fs::path(std::getenv("OVRIM_ROOT")); }

  // A program that writes its pid and arguments to files beside it, then runs `tail`.
  fs::path program(std::string_view name, std::string_view tail) {
    const fs::path path = programs_.path() / name;
    // `$0` is the script's own path, which puts the result files beside it, and `$$` is the pid of
    // its shell. The stream is a temporary that closes at the end of the statement; Linux refuses
    // to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\necho $$ > \"$0.pid\"\necho \"$@\" > \"$0.args\"\n"
                        << tail << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Until the started program has written `file` (a few seconds at most).
  static void wait_for(const fs::path& file) {
    // Waits for content and not for existence, because the shell creates the file before echo
    // fills it. 500 rounds of 20 ms end after about 10 s without a failure, so the caller must
    // check what it reads.
    for (int i = 0; i < 500 && read_file(file).empty(); ++i) std::this_thread::sleep_for(20ms);
  }

  // Only the wait differs from the completed seams, which lets a test time out after 300 ms.
  ShellSeams seams(std::chrono::milliseconds wait = kSetupWait) {
    ShellSeams s = complete_shell_seams({});
    s.setup_wait = wait;
    return s;
  }

  platform::testing::MachineRoot machine_;
  platform::testing::TempFolder programs_{"ovrim-elevated-"};
};

// An exit code of 1 is still a result and not an error of run_setup; setup_operation is what turns
// it into setupFailed.
TEST_F(ShellStandInTest, SetupGivesTheProgramsExitCode) {
  const fs::path ok = program("tormane.exe", "exit 0");
  const auto zero = run_setup(seams(), ok, "--install");
  ASSERT_TRUE(zero.ok()) << zero.code();
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(read_file(ok.string() + ".args"), "--install\n");

  const fs::path failing = program("failing.exe", "exit 1");
  const auto one = run_setup(seams(), failing, "--repair");
  ASSERT_TRUE(one.ok()) << one.code();
  EXPECT_EQ(*one, 1u);
  EXPECT_EQ(read_file(failing.string() + ".args"), "--repair\n");
  EXPECT_EQ(read_file(root() / "shell" / "elevated.txt"),
            ok.string() + " --install\n" + failing.string() + " --repair\n");
}

TEST_F(ShellStandInTest, ASetupStillRunningAfterTheWaitTimesOutAndIsLeftRunning) {
  const fs::path slow = program("slow.exe", "sleep 20");
  const auto result = run_setup(seams(300ms), slow, "--install");
  EXPECT_EQ(result.code(), "setupTimedOut");
  wait_for(slow.string() + ".pid");
  const pid_t pid = std::atoi(read_file(slow.string() + ".pid").c_str());
  // Unreadable text gives 0 from atoi, and kill with pid 0 would address the test's own process
  // group.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the setup process was ended";
  ::kill(pid, SIGKILL);
}

TEST_F(ShellStandInTest, ARefusedPromptStartsNothing) {
  fs::create_directories(root() / "shell");
  std::ofstream(root() / "shell" / "elevation") << "cancel\n";
  const fs::path ok = program("tormane.exe", "exit 0");
  EXPECT_EQ(run_setup(seams(), ok, "--install").code(), "cancelled");
  EXPECT_EQ(start_uninstaller(seams(), ok).code(), "cancelled");
  // Gives a program that was started by mistake time to write its arguments before their absence
  // is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(ok.string() + ".args"));
}

// The same cause, an absent program, gets a different code from each helper.
TEST_F(ShellStandInTest, MissingProgramsFailTheirOperation) {
  EXPECT_EQ(run_setup(seams(), programs_.path() / "absent.exe", "--install").code(), "setupFailed");
  EXPECT_EQ(start_uninstaller(seams(), programs_.path() / "absent.exe").code(), "uninstallFailed");
}

TEST_F(ShellStandInTest, TheUninstallerIsStartedWithoutWaiting) {
  const fs::path uninstaller = program("uninstall.exe", "sleep 20");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_uninstaller(seams(), uninstaller).ok());
  // The limit is half of the program's 20 s sleep: a start that waited for the end would break it,
  // while a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  wait_for(uninstaller.string() + ".pid");
  const pid_t pid = std::atoi(read_file(uninstaller.string() + ".pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  wait_for(uninstaller.string() + ".args");
  EXPECT_EQ(read_file(uninstaller.string() + ".args"), "/P /DELETEAPPDATA\n");
}

TEST_F(ShellStandInTest, OpensAreRecordedAndCanBeRefused) {
  ASSERT_TRUE(shell_execute(seams(), "ms-settings:startupapps").ok());
  // The query and the escaped space must reach the record exactly as given, neither decoded nor
  // escaped again.
  ASSERT_TRUE(open_https_url(seams(), "https://example.com/a?b=1&c=%20").ok());
  EXPECT_EQ(read_file(root() / "shell" / "opened.txt"),
            "ms-settings:startupapps\nhttps://example.com/a?b=1&c=%20\n");
  // From here on, opening the same address that worked above is refused.
  std::ofstream(root() / "shell" / "open-refused").put('\n');
  EXPECT_EQ(shell_execute(seams(), "ms-settings:startupapps").code(), "approvalRequired");
  platform::restart_prompt();
  EXPECT_EQ(read_file(root() / "shell" / "restart.txt"), "reboot\n");
}

// The bytes Windows keeps for a REG_SZ value: UTF-16LE with the terminating NUL.
std::string utf16le(std::u16string_view text) {
  std::string out;
  // Low byte first: U+0041 gives 41 00. A character beyond 16 bits is already two units, so
  // U+1F600 (D83D DE00) gives 3D D8 00 DE.
  for (const char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  out.append(2, '\0');
  return out;
}

TEST_F(ShellStandInTest, TheRunValueHoldsTheQuotedLauncherAsUtf16) {
  ShellSeams s = seams();
  s.installation_folder = []() -> common::Result<fs::path> {
    // The path holds spaces, Cyrillic and a four-byte UTF-8 character, so quoting and the
    // conversion to surrogate pairs are both tested.
    return fs::path("/Программы \xF0\x9F\x98\x80/OvrimVPN");
  };
  ASSERT_TRUE(set_launch_at_login(s, true).ok());
  const fs::path value = root() / "registry" / "HKEY_CURRENT_USER" /
                         platform::linux_impl::sid_text_for_uid(::getuid()) / "Software" /
                         "Microsoft" / "Windows" / "CurrentVersion" / "Run" / "OvrimVPN.value";
  // The stand-in's value file: the type (REG_SZ) in 4 bytes, then what Windows would store.
  EXPECT_EQ(read_file(value),
            std::string("\x01\0\0\0", 4) +
                utf16le(u"\"/Программы \U0001F600/OvrimVPN/ardenix.exe\" --background"));
  ASSERT_TRUE(set_launch_at_login(s, false).ok());
  EXPECT_FALSE(fs::exists(value));
  // Turning it off when the value is already gone is a success.
  EXPECT_TRUE(set_launch_at_login(s, false).ok());

  s.installation_folder = []() -> common::Result<fs::path> {
    return common::make_error("invalidConfiguration");
  };
  // The folder's error comes back unchanged, and no value is written.
  EXPECT_EQ(set_launch_at_login(s, true).code(), "invalidConfiguration");
  EXPECT_FALSE(fs::exists(value));
}

TEST_F(ShellStandInTest, TheRunValueNeedsTheMachineRoot) {
  ::unsetenv("OVRIM_ROOT");
  EXPECT_EQ(set_launch_at_login(seams(), true).code(), "storageUnavailable");
}

}  // namespace
}  // namespace ovrim::host

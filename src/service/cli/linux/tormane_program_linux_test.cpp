// The built program itself, installed into a simulated machine: "--install" registers and starts
// the real service through the stand-in service manager, "--uninstall" removes it again.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "platform/linux/detached_spawn.hpp"
#include "service/cli/cli_test_support.hpp"
#include "service/cli/linux/linux_test_support.hpp"

namespace ovrim::service {
namespace {

namespace fs = std::filesystem;

using testing::read_text;
using testing::TempMachine;

struct ProgramRun {
  // Stays -1 if the pipes could not be made, and is also the result for a program ended by a
  // signal.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The program of this build: apps/tormane in the build folder that holds this test.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  // The end of a pipe is seen only when every copy of its write end is closed. The caller must
  // therefore close its own copies first, and a process the program leaves behind would hold this
  // up if it kept the stream open.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs the program with `arguments` and the machine's OVRIM_ROOT only.
ProgramRun run_program(const fs::path& program, const std::vector<std::string>& arguments,
                       const fs::path& root) {
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  // Owns the characters that argv points to, so it has to live until execve.
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::string root_entry = "OVRIM_ROOT=" + root.string();
  std::string path_entry = "PATH=/usr/bin:/bin";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // The program gets exactly these two variables, so nothing from the environment of the test
    // run can influence it.
    char* envp[] = {root_entry.data(), path_entry.data(), nullptr};
    ::execve(program.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
  // Read before waitpid, since a child blocked on a full pipe would never end.
  run.out = drain(out[0]);
  run.err = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An execve that fails shows up as 127, the code the child exits with after it.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Joins the files in no particular order, which is enough for searching. With the error code
// overload a missing folder gives empty text and no exception, so the caller's checks fail with a
// readable message.
std::string journal_text(const fs::path& logs) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) text += read_text(entry.path());
  return text;
}

TEST(TormaneProgramTest, InstallStartsTheRealServiceAndUninstallRemovesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing needs root";
  const auto built = testing::built_service_program();
  ASSERT_TRUE(built) << "apps/tormane is built before the tests that run it";
  TempMachine machine;
  const auto installed = machine.install / "tormane";
  // Needs to be a copy inside the machine's installation folder: the program refuses to install
  // when run from the build folder, as the next test shows.
  fs::copy_file(*built, installed);
  fs::permissions(installed, testing::kProgramMode);

  auto run = run_program(installed, {"--install"}, machine.root);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Joined, so that one check covers both streams being silent.
  EXPECT_EQ(run.out + run.err, "");
  // Kept past the uninstall, which deletes the status file but whose effect on this process number
  // is checked afterwards.
  const auto line = machine.status("OvrimVPN");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->state, platform::ServiceRunState::kRunning);
  EXPECT_TRUE(platform::linux_impl::process_is_running(static_cast<pid_t>(line->pid)));
  // The journal could only be opened once the data folder existed.
  const auto journal = journal_text(machine.data / "logs");
  EXPECT_NE(journal.find("\"nativeStage\""), std::string::npos) << journal;
  EXPECT_NE(journal.find("\"operationFinished\""), std::string::npos);
  // The operation began before that moment, so the journal holds its finish without its start.
  EXPECT_EQ(journal.find("\"operationStarted\""), std::string::npos);

  run = run_program(installed, {"--uninstall"}, machine.root);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_FALSE(platform::linux_impl::process_is_running(static_cast<pid_t>(line->pid)));
  EXPECT_FALSE(fs::exists(machine.root / "services" / "OvrimVPN"));
  EXPECT_FALSE(fs::exists(machine.data));

  // Nothing is left to remove now, and the exit code must still be 0.
  run = run_program(installed, {"--uninstall"}, machine.root);
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST(TormaneProgramTest, TheEntryAnswersOnItsStreams) {
  const auto built = testing::built_service_program();
  ASSERT_TRUE(built) << "apps/tormane is built before the tests that run it";
  TempMachine machine;
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    const char* out;
    const char* err;
  };
  // Each row is one run with its exact output. "--Version" shows that switches are case-sensitive,
  // and the empty row is the program started by hand without the service manager. The last two
  // print the failed step with its reason first and then the bare error code on a line of its own.
  const Case cases[] = {
      {{"--version"}, 0, "0.4.5\n", ""},
      {{"--expect-version", "0.4.5"}, 0, "", ""},
      {{"--Version"}, 1, "", "invalid_request\n"},
      {{}, 1, "", "serviceUnavailable\n"},
      {{"--find-app"}, 1, "", "notRunning\n"},
      {{"--apply-update"}, 1, "", "updateFailed\n"},
      // Run from outside the protected installation.
      {{"--install"}, 1, "", "install: validate executable: permissionDenied\npermissionDenied\n"},
      {{"--uninstall"}, 1, "", "validate the installation: permissionDenied\nuninstallFailed\n"},
  };
  for (const auto& c : cases) {
    // Runs the file in the build folder, while the empty machine only supplies a root with no
    // service, app or update in it.
    const auto run = run_program(*built, c.arguments, machine.root);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace ovrim::service

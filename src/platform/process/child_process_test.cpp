// The child-process seam against a real child, in both builds: pipes, environment changes,
// working folder, exit codes, the kill-on-close job and a refused image.

#include "platform/process/child_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/broken_pipe.hpp"
#include "platform/testing/temp_folder.hpp"
#include "platform/user_launch.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test child is looked up beside the running test binary, so the lookup does not depend on the
// folder the tests are started from.
fs::path own_folder() {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, n)).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

fs::path test_child() {
#ifdef _WIN32
  return own_folder() / "platform_process_test_child.exe";
#else
  return own_folder() / "platform_process_test_child";
#endif
}

// Gathers text until the pipe reports its end, which comes only once every copy of the write end
// is closed; a copy left open anywhere makes this block. A read error also stops the loop, and the
// caller gets the text read so far.
std::string read_all(PipeEnd& pipe) {
  std::string out;
  std::uint8_t buffer[256];
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// Makes a single write, which may accept fewer bytes than offered; a partial write counts as
// failure and is not continued, so this suits short texts only.
bool write_text(PipeEnd& pipe, std::string_view text) {
  auto n = pipe.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return n && *n == text.size();
}

TEST(ChildProcess, PipesEnvironmentFolderAndExitCode) {
  // On Linux, writing to a pipe without a reader raises SIGPIPE, whose default action would end
  // the whole test program rather than fail one check.
  ignore_broken_pipe_signal();
  testing::TempFolder folder;
  fs::create_directories(folder.path() / "work-here");
  // The three changes to one name check the order: "first" is set, the empty value removes it,
  // then "second" is set, so the child must report "second". Applied in another order, the
  // variable would be missing or hold "first".
  ChildSpec spec{test_child(),
                 folder.path() / "work-here",
                 {{"OVRIM_TEST_CHILD_MODE", "echo"},
                  {"OVRIM_TEST_VALUE", "first"},
                  {"OVRIM_TEST_VALUE", std::nullopt},
                  {"OVRIM_TEST_VALUE", "second"}}};
  auto child = spawn_child(spec);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_GT(child->pid(), 0u);
  EXPECT_EQ(*child->exit_code(), kStillActive);
  ASSERT_TRUE(write_text(child->input(), "frame bytes"));
  // Signals end of input to the echoing child. It has to come before the reads below, which wait
  // for the child to close its own ends.
  child->input().close();
  // Output is drained before the error pipe. That works because the child writes little; one that
  // filled the error pipe first would block while this read waits for it.
  EXPECT_EQ(read_all(child->output()), "frame bytes");
  EXPECT_EQ(read_all(child->error_output()), "second|work-here");
  EXPECT_EQ(child->wait(30s).outcome, WaitOutcome::kEnded);
  // On Linux the wait above has already collected the process and stored its code. This call and
  // terminate below answer from that stored value, as a process can be collected only once.
  EXPECT_EQ(*child->exit_code(), 3u);
  // Ending an ended process succeeds.
  EXPECT_EQ(child->terminate(1), kErrorSuccess);
}

TEST(ChildProcess, RemovedVariableIsNotInherited) {
  testing::TempFolder folder;
#ifdef _WIN32
  // Set in this process first, so that the child would see "inherited" if the removal in its
  // changes had no effect.
  SetEnvironmentVariableW(L"OVRIM_TEST_VALUE", L"inherited");
#else
  ::setenv("OVRIM_TEST_VALUE", "inherited", 1);
#endif
  ChildSpec spec{test_child(),
                 folder.path(),
                 {{"OVRIM_TEST_CHILD_MODE", "echo"}, {"OVRIM_TEST_VALUE", std::nullopt}}};
  auto child = spawn_child(spec);
  ASSERT_TRUE(child.ok());
  child->input().close();
  // "<unset>|" is 8 characters long, so the comparison stops before the name of the temporary
  // folder, which follows the bar.
  EXPECT_EQ(read_all(child->error_output()).substr(0, 8), "<unset>|");
  EXPECT_EQ(child->wait(30s).outcome, WaitOutcome::kEnded);
}

TEST(ChildProcess, ClosingTheJobEndsTheChild) {
  auto job = KillOnCloseJob::create();
  ASSERT_TRUE(job.ok());
  // Without this limit, closing the job would leave the child running and the last wait would time
  // out.
  ASSERT_EQ(job->configure(), kErrorSuccess);
  testing::TempFolder folder;
  auto child = spawn_child({test_child(), folder.path(), {{"OVRIM_TEST_CHILD_MODE", "hang"}}});
  ASSERT_TRUE(child.ok());
  // The child is already running here. On Linux the assignment still succeeds because the child
  // became leader of its own group before exec: for pid 4321, getpgid must return 4321.
  ASSERT_EQ(job->assign(*child), kErrorSuccess);
  // Shows that the child hangs by itself and that being assigned did not end it, so the end seen
  // later comes from closing the job.
  EXPECT_EQ(child->wait(200ms).outcome, WaitOutcome::kTimedOut);
  job->close();
  EXPECT_EQ(child->wait(30s).outcome, WaitOutcome::kEnded);
}

TEST(ChildProcess, DroppedChildIsTerminated) {
  testing::TempFolder folder;
  std::uint32_t pid = 0;
  {
    // The inner scope destroys the child with kill_on_drop still true; only the pid is carried out
    // of it.
    auto child = spawn_child({test_child(), folder.path(), {{"OVRIM_TEST_CHILD_MODE", "hang"}}});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  auto opened = open_process(pid, kProcessSynchronize | kProcessQueryLimitedInformation);
  // Failing to open the pid is accepted, since the process may already be gone. On Linux the drop
  // itself waits up to 5,000 ms and collects it.
  if (opened.ok()) {
    EXPECT_EQ(opened->wait(30s).outcome, WaitOutcome::kEnded);
  }
}

// A pipe whose write end a child could inherit: the write end's number, and both ends.
struct InheritablePipe {
  PipeEnd read_end;
  PipeEnd write_end;
  std::string number;
};

// On failure both ends stay closed and the number empty; callers detect this by checking
// write_end.is_open().
InheritablePipe inheritable_pipe() {
  InheritablePipe out;
#ifdef _WIN32
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return out;
  out.read_end = PipeEnd(reinterpret_cast<std::intptr_t>(read_end));
  out.write_end = PipeEnd(reinterpret_cast<std::intptr_t>(write_end));
  out.number = std::to_string(reinterpret_cast<std::uintptr_t>(write_end));
#else
  int fds[2];
  // Plain pipe, without O_CLOEXEC, leaves both descriptors open across exec. With that flag the
  // kernel would close them anyway, and the inheritance tests would prove nothing.
  if (::pipe(fds) != 0) return out;
  out.read_end = PipeEnd(fds[0]);
  out.write_end = PipeEnd(fds[1]);
  out.number = std::to_string(fds[1]);
#endif
  return out;
}

// The probe child started in a job runs there from its first instruction and holds none of the
// starting process's inheritable handles.
TEST(ChildProcessInJob, RunsInTheJobWithNoInheritedHandle) {
  testing::TempFolder folder;
  auto job = KillOnCloseJob::create();
  ASSERT_TRUE(job.ok());
  ASSERT_EQ(job->configure(), kErrorSuccess);
  InheritablePipe pipe = inheritable_pipe();
  ASSERT_TRUE(pipe.write_end.is_open());
  // The write end's number goes along as an argument, so the probe knows which handle to try.
  auto child = spawn_child_in_job(
      {test_child(), folder.path(), {{"OVRIM_TEST_CHILD_MODE", "probe"}}}, {pipe.number}, *job);
  ASSERT_TRUE(child.ok()) << child.error();
  // This process's own copy must go first, or the read below would never end. After that, only a
  // copy in the child could deliver text or hold the pipe open.
  pipe.write_end.close();
  EXPECT_EQ(read_all(pipe.read_end), "");
  EXPECT_EQ(child->wait(30s).outcome, WaitOutcome::kEnded);
  EXPECT_EQ(*child->exit_code(), 5u);
  // The marker file shows that the program really ran in its working folder; an empty pipe alone
  // would also fit a child that never started.
  EXPECT_TRUE(fs::exists(folder.path() / "ran"));
}

// The ordinary start passes its three pipe ends and none of this process's other inheritable
// handles, so a pipe made at the same time for another child is not held open by this one.
TEST(ChildProcess, InheritsOnlyItsOwnPipes) {
  testing::TempFolder folder;
  InheritablePipe pipe = inheritable_pipe();
  ASSERT_TRUE(pipe.write_end.is_open());
  auto child = spawn_child({test_child(), folder.path(), {{"OVRIM_TEST_CHILD_MODE", "probe"}}},
                           {pipe.number});
  ASSERT_TRUE(child.ok()) << child.error();
  pipe.write_end.close();
  EXPECT_EQ(read_all(pipe.read_end), "");
  EXPECT_EQ(child->wait(30s).outcome, WaitOutcome::kEnded);
}

#ifdef _WIN32
// The probe does see a handle that is inherited: a start that passes every inheritable handle.
TEST(ChildProcessInJob, TheProbeSeesAnInheritedHandle) {
  testing::TempFolder folder;
  InheritablePipe pipe = inheritable_pipe();
  ASSERT_TRUE(pipe.write_end.is_open());
  std::wstring command = L"\"" + test_child().wstring() + L"\" " +
                         std::wstring(pipe.number.begin(), pipe.number.end());
  // CreateProcessW below gets a null environment and so passes on this process's own, which is why
  // the mode is set here for a moment.
  SetEnvironmentVariableW(L"OVRIM_TEST_CHILD_MODE", L"probe");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const std::wstring working = folder.path().wstring();
  // The command line is handed over as a writable buffer because CreateProcessW may modify it. The
  // TRUE argument lets the child inherit every inheritable handle.
  const BOOL created = CreateProcessW(test_child().c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, working.c_str(), &startup, &info);
  // Removed before the result is checked, so a failed start does not leave the mode set for later
  // tests.
  SetEnvironmentVariableW(L"OVRIM_TEST_CHILD_MODE", nullptr);
  ASSERT_TRUE(created) << GetLastError();
  pipe.write_end.close();
  EXPECT_EQ(read_all(pipe.read_end), "inherited");
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// The session user's token (the system's own account under Wine), its SID text, its environment
// and the start as that user: in the job from the start, holding no handle of this process.
TEST(ChildProcessInJob, StartedAsTheSessionUser) {
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  auto token = session_user_token(session);
  if (!token) GTEST_SKIP() << "no user token for the session here, error " << token.error();
  auto sid = token_user_sid(*token);
  ASSERT_TRUE(sid.ok()) << sid.code();
  EXPECT_EQ(sid->substr(0, 4), u"S-1-");
  auto environment = create_user_environment(*token);
  ASSERT_TRUE(environment.ok()) << environment.error();
  testing::TempFolder folder;
  const fs::path probe = folder.path() / "child-probe.exe";
  fs::copy_file(test_child(), probe);
  InheritablePipe pipe = inheritable_pipe();
  ASSERT_TRUE(pipe.write_end.is_open());
  // This start accepts no arguments and no environment changes, so the number is left in a file in
  // the working folder. The temporary stream closes at the end of the statement, so the file is
  // complete before the child starts.
  std::ofstream(folder.path() / "handle") << pipe.number;
  auto job = KillOnCloseJob::create();
  ASSERT_TRUE(job.ok());
  ASSERT_EQ(job->configure(), kErrorSuccess);
  auto child = spawn_user_child_in_job(*token, *environment, probe, folder.path(), *job);
  ASSERT_TRUE(child.ok()) << child.error();
  pipe.write_end.close();
  EXPECT_EQ(read_all(pipe.read_end), "");
  EXPECT_EQ(child->wait(30s).outcome, WaitOutcome::kEnded);
  EXPECT_EQ(*child->exit_code(), 5u);
  EXPECT_TRUE(fs::exists(folder.path() / "ran"));
}
#endif

TEST(ChildProcessInJob, ClosingTheJobEndsTheChild) {
  testing::TempFolder folder;
  auto job = KillOnCloseJob::create();
  ASSERT_TRUE(job.ok());
  ASSERT_EQ(job->configure(), kErrorSuccess);
  auto child = spawn_child_in_job(
      {test_child(), folder.path(), {{"OVRIM_TEST_CHILD_MODE", "hang"}}}, {}, *job);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(child->wait(200ms).outcome, WaitOutcome::kTimedOut);
  // The child was put in the job by the start itself, so no separate assign call is needed before
  // closing ends it.
  job->close();
  EXPECT_EQ(child->wait(30s).outcome, WaitOutcome::kEnded);
}

// A job that cannot take the process: the start fails and the program never ran a line.
TEST(ChildProcessInJob, AFailedAssignmentEndsTheSuspendedChild) {
  testing::TempFolder folder;
  // A default-constructed job has no handle, so assign returns kErrorInvalidParameter. On Linux
  // the child is then still waiting for its go-ahead; it is killed and waited for before the error
  // comes back.
  KillOnCloseJob unopened;
  auto child = spawn_child_in_job(
      {test_child(), folder.path(), {{"OVRIM_TEST_CHILD_MODE", "probe"}}}, {"0"}, unopened);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), kErrorInvalidParameter);
  // Gives a child that was wrongly let go time to leave its marker file before its absence is
  // checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(folder.path() / "ran"));
}

TEST(ChildProcessInJob, MissingProgram) {
  testing::TempFolder folder;
  auto job = KillOnCloseJob::create();
  ASSERT_TRUE(job.ok());
  // The job is valid, so the error must come from the start. On Linux it appears only after the
  // go-ahead, when exec fails and the child sends its errno back through the report pipe.
  auto missing = spawn_child_in_job({folder.path() / "missing.exe", folder.path(), {}}, {}, *job);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kErrorFileNotFound);
}

TEST(ChildProcess, RefusedImagesAndMissingPrograms) {
  testing::TempFolder folder;
#ifdef _WIN32
  const fs::path bad = folder.path() / "bad.exe";
#else
  const fs::path bad = folder.path() / "bad";
#endif
  // The stream is a temporary, so the file is closed before the start; on Linux, exec of a file
  // still open for writing fails with a different error.
  std::ofstream(bad, std::ios::binary) << "MZ this is not a program image at all";
  // Without execute permission Linux would refuse the file for lack of access before looking at
  // its content, and the expected 193, mapped from ENOEXEC, would not appear.
  fs::permissions(bad, fs::perms::owner_all, fs::perm_options::replace);
  auto refused = spawn_child({bad, folder.path(), {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kErrorBadExeFormat);
  auto missing = spawn_child({folder.path() / "missing.exe", folder.path(), {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kErrorFileNotFound);
}

}  // namespace
}  // namespace ovrim::platform

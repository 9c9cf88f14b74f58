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

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

std::string read_all(PipeEnd& pipe) {
  std::string out;
  std::uint8_t buffer[256];
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

bool write_text(PipeEnd& pipe, std::string_view text) {
  auto n = pipe.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return n && *n == text.size();
}

TEST(ChildProcess, PipesEnvironmentFolderAndExitCode) {
  ignore_broken_pipe_signal();
  testing::TempFolder folder;
  fs::create_directories(folder.path() / "work-here");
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
  child->input().close();
  EXPECT_EQ(read_all(child->output()), "frame bytes");
  EXPECT_EQ(read_all(child->error_output()), "second|work-here");
  EXPECT_EQ(child->wait(30s).outcome, WaitOutcome::kEnded);
  EXPECT_EQ(*child->exit_code(), 3u);
  // Ending an ended process succeeds.
  EXPECT_EQ(child->terminate(1), kErrorSuccess);
}

TEST(ChildProcess, RemovedVariableIsNotInherited) {
  testing::TempFolder folder;
#ifdef _WIN32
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
  EXPECT_EQ(read_all(child->error_output()).substr(0, 8), "<unset>|");
  EXPECT_EQ(child->wait(30s).outcome, WaitOutcome::kEnded);
}

TEST(ChildProcess, ClosingTheJobEndsTheChild) {
  auto job = KillOnCloseJob::create();
  ASSERT_TRUE(job.ok());
  ASSERT_EQ(job->configure(), kErrorSuccess);
  testing::TempFolder folder;
  auto child = spawn_child({test_child(), folder.path(), {{"OVRIM_TEST_CHILD_MODE", "hang"}}});
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(job->assign(*child), kErrorSuccess);
  EXPECT_EQ(child->wait(200ms).outcome, WaitOutcome::kTimedOut);
  job->close();
  EXPECT_EQ(child->wait(30s).outcome, WaitOutcome::kEnded);
}

TEST(ChildProcess, DroppedChildIsTerminated) {
  testing::TempFolder folder;
  std::uint32_t pid = 0;
  {
    auto child = spawn_child({test_child(), folder.path(), {{"OVRIM_TEST_CHILD_MODE", "hang"}}});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  auto opened = open_process(pid, kProcessSynchronize | kProcessQueryLimitedInformation);
  if (opened.ok()) {
    EXPECT_EQ(opened->wait(30s).outcome, WaitOutcome::kEnded);
  }
}

TEST(ChildProcess, RefusedImagesAndMissingPrograms) {
  testing::TempFolder folder;
#ifdef _WIN32
  const fs::path bad = folder.path() / "bad.exe";
#else
  const fs::path bad = folder.path() / "bad";
#endif
  std::ofstream(bad, std::ios::binary) << "MZ this is not a program image at all";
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

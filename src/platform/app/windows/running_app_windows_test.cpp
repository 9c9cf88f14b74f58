// The Win32 scan against a second instance of this test program.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/app/app_path_probe.hpp"
#include "platform/app/running_app.hpp"

namespace ovrim::platform {
namespace {

constexpr wchar_t kWaitVariable[] = L"OVRIM_TEST_RUNNING_APP_WAIT";

// Run by the second instance only: it waits until it is ended.
TEST(RunningAppChild, Waits) {
  if (GetEnvironmentVariableW(kWaitVariable, nullptr, 0) == 0) GTEST_SKIP();
  Sleep(60000);
}

std::vector<std::uint32_t> pids(const std::vector<FoundProcess>& found) {
  std::vector<std::uint32_t> out;
  for (const auto& p : found) out.push_back(p.pid);
  return out;
}

bool lists(const std::vector<std::uint32_t>& listed, std::uint32_t pid) {
  return std::find(listed.begin(), listed.end(), pid) != listed.end();
}

// Other tests of this program may run at the same time, so other instances may be listed too;
// the one started here must be, and the caller never.
TEST(RunningApp, FindsAnotherInstanceButNeverTheCaller) {
  const auto own = own_executable_text();
  ASSERT_TRUE(own.has_value());
  auto alone = restart_app(*own);
  ASSERT_TRUE(alone.ok()) << alone.code();
  EXPECT_FALSE(lists(pids(*alone), GetCurrentProcessId()));

  SetEnvironmentVariableW(kWaitVariable, L"1");
  std::wstring command_line = L"child --gtest_filter=RunningAppChild.Waits";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const std::wstring program = program_file(*own).wstring();
  ASSERT_TRUE(CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &startup, &child));
  SetEnvironmentVariableW(kWaitVariable, nullptr);
  std::vector<std::uint32_t> listed;
  for (int i = 0; i < 200 && !lists(listed, child.dwProcessId); ++i) {
    auto found = restart_app(*own);
    ASSERT_TRUE(found.ok()) << found.code();
    listed = pids(*found);
    if (!lists(listed, child.dwProcessId)) Sleep(25);
  }
  EXPECT_TRUE(lists(listed, child.dwProcessId));
  EXPECT_FALSE(lists(listed, GetCurrentProcessId()));

  auto found = restart_app(*own);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(close_app_windows(*found));  // a console program has no window of its own
  TerminateProcess(child.hProcess, 0);
  WaitForSingleObject(child.hProcess, 10000);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
}

}  // namespace
}  // namespace ovrim::platform

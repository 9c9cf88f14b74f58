#pragma once
// Starts a program with a whole command line (and optionally its own environment block) and waits
// for it, for tests of the programs themselves. Windows only.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace ovrim::platform::testing {

// The program's exit code; a failed start or a wait past two minutes is a test failure.
inline DWORD run_and_wait(const std::filesystem::path& program, std::wstring command_line,
                          wchar_t* unicode_environment = nullptr) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  DWORD code = 0;
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      unicode_environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0,
                      unicode_environment, nullptr, &startup, &process)) {
    ADD_FAILURE() << program.string() << " did not start: " << GetLastError();
    return code;
  }
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

}  // namespace ovrim::platform::testing

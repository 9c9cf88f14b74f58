// A stand-in for the service program and the system's icacls and sc in installer tests. Each run
// appends one line to the file named by OVRIM_FAKE_TOOL_LOG: its own file name, its arguments, and
// whether "ardenix.exe" is beside it ("app:yes" or "app:no"). It exits with the code given in
// OVRIM_FAKE_TOOL_FAIL ("<first argument>=<code>") when its first argument matches, else 0, and
// prints "output of <first argument>".
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/windows/wide_text.hpp"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path program(self);
  std::wstring line = program.filename().wstring();
  for (int i = 1; i < argc; ++i) line += L" " + std::wstring(argv[i]);
  const bool app = std::filesystem::exists(program.parent_path() / L"ardenix.exe");
  line += app ? L" app:yes" : L" app:no";
  const std::wstring first = argc > 1 ? argv[1] : L"";
  wchar_t log[MAX_PATH];
  if (GetEnvironmentVariableW(L"OVRIM_FAKE_TOOL_LOG", log, MAX_PATH) - 1 < MAX_PATH - 1) {
    std::ofstream(std::filesystem::path(log), std::ios::app)
        << ovrim::platform::windows_impl::to_utf8(line).value_or("?") << "\n";
  }
  std::printf("output of %s\n",
              ovrim::platform::windows_impl::to_utf8(first).value_or("?").c_str());
  wchar_t fail[256];
  if (GetEnvironmentVariableW(L"OVRIM_FAKE_TOOL_FAIL", fail, 256) - 1 < 255) {
    const std::wstring rule(fail);
    const auto at = rule.rfind(L'=');
    if (at != std::wstring::npos && rule.substr(0, at) == first)
      return std::wcstol(rule.c_str() + at + 1, nullptr, 10);
  }
  return 0;
}

// A stand-in tray app for the launcher's tests: records the command line it was given in the file
// named by OVRIM_FAKE_UI_LOG and ends with the code in OVRIM_FAKE_UI_EXIT.
#include <windows.h>

#include <cwchar>
#include <cwctype>

int main() {
  wchar_t log[MAX_PATH];
  if (GetEnvironmentVariableW(L"OVRIM_FAKE_UI_LOG", log, MAX_PATH) - 1 < MAX_PATH - 1) {
    HANDLE file =
        CreateFileW(log, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      const wchar_t* line = GetCommandLineW();
      DWORD written = 0;
      WriteFile(file, line, static_cast<DWORD>(std::wcslen(line) * sizeof(wchar_t)), &written,
                nullptr);
      CloseHandle(file);
    }
  }
  wchar_t code[16];
  if (GetEnvironmentVariableW(L"OVRIM_FAKE_UI_EXIT", code, 16) - 1 < 15) {
    return static_cast<int>(std::wcstoul(code, nullptr, 10));
  }
  return 0;
}

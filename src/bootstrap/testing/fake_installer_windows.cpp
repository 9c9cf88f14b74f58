// A stand-in installer for the bootstrapper's tests. It records, in the file named by
// OVRIM_FAKE_INSTALLER_LOG, its command line on the first line and on the second whether its own
// file could be opened for writing ("writable") or not ("locked"); it ends with the code in
// OVRIM_FAKE_INSTALLER_EXIT.
#include <windows.h>

#include <cwchar>
#include <string>

int main() {
  wchar_t log[MAX_PATH];
  if (GetEnvironmentVariableW(L"OVRIM_FAKE_INSTALLER_LOG", log, MAX_PATH) - 1 < MAX_PATH - 1) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    HANDLE own =
        CreateFileW(self, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool writable = own != INVALID_HANDLE_VALUE;
    if (writable) CloseHandle(own);
    const std::wstring text =
        std::wstring(GetCommandLineW()) + L"\n" + (writable ? L"writable" : L"locked");
    HANDLE file =
        CreateFileW(log, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
                nullptr);
      CloseHandle(file);
    }
  }
  wchar_t code[16];
  if (GetEnvironmentVariableW(L"OVRIM_FAKE_INSTALLER_EXIT", code, 16) - 1 < 15) {
    return static_cast<int>(std::wcstoul(code, nullptr, 10));
  }
  return 0;
}

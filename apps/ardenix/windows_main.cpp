// The UI launcher: starts the tray app from its own folder under the extension-point-disable
// mitigation policy, checks that the policy holds in the new process, lets it run and ends with its
// exit code. It links no language runtime and imports only kernel32 (user32 is loaded only to show
// a failure), so nothing but the system's own code runs before the policy is in force for the tray
// app. A failure is written to "launcher-error.txt" and shown in a box; the launcher then ends with
// the Windows error code.
#include <windows.h>

#include "launcher/launch_text.hpp"

namespace launcher = ovrim::launcher;

// The compiler may turn struct initialisation and copies into these calls; there is no runtime to
// provide them. Built with loop-pattern recognition off, so the loops stay loops.
extern "C" void* memset(void* destination, int value, size_t size) {
  auto* out = static_cast<unsigned char*>(destination);
  while (size-- != 0) {
    *out++ = static_cast<unsigned char>(value);
  }
  return destination;
}

extern "C" void* memcpy(void* destination, const void* source, size_t size) {
  auto* out = static_cast<unsigned char*>(destination);
  const auto* in = static_cast<const unsigned char*>(source);
  while (size-- != 0) {
    *out++ = *in++;
  }
  return destination;
}

namespace {

using Buffer = launcher::TextBuffer<wchar_t>;

constexpr DWORD64 kExtensionPointDisableAlwaysOn = 0x100000000ULL;
constexpr DWORD kTerminateWaitMs = 5000;

// A zero-filled working buffer from the process heap; the launcher ends with 8 when there is none.
Buffer take_buffer() {
  void* memory =
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, launcher::kBufferUnits * sizeof(wchar_t));
  if (memory == nullptr) {
    ExitProcess(launcher::kErrorNotEnoughMemory);
  }
  return Buffer{static_cast<wchar_t*>(memory), 0};
}

void write_report_file(const Buffer& text) {
  Buffer path = take_buffer();
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", path.units, launcher::kBufferUnits);
  if (length < 1 || length > launcher::kMaxTextUnits) {
    return;
  }
  path.length = length;
  if (!launcher::append_utf8(path, "\\") || !launcher::append_utf8(path, launcher::kReportFolder)) {
    return;
  }
  CreateDirectoryW(path.units, nullptr);  // an existing folder or a failure shows at the file
  if (!launcher::append_utf8(path, "\\") || !launcher::append_utf8(path, launcher::kReportFile)) {
    return;
  }
  HANDLE file = CreateFileW(path.units, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  static const unsigned char kByteOrderMark[2] = {0xFF, 0xFE};
  DWORD written = 0;
  WriteFile(file, kByteOrderMark, sizeof kByteOrderMark, &written, nullptr);
  WriteFile(file, text.units, static_cast<DWORD>(text.length * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);
}

void show_report_box(const Buffer& text) {
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr) {
    return;
  }
  using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  FARPROC found = GetProcAddress(user32, "MessageBoxW");
  if (found == nullptr) {
    return;
  }
  auto* message_box = reinterpret_cast<MessageBoxFn>(reinterpret_cast<void (*)()>(found));
  Buffer caption = take_buffer();
  launcher::append_utf8(caption, launcher::kBoxCaption);
  message_box(nullptr, text.units, caption.units, MB_OK | MB_ICONERROR);
}

[[noreturn]] void fail(const char* step, DWORD error) {
  const DWORD code = launcher::report_code(error);
  Buffer text = take_buffer();
  launcher::build_report_text(text, step, code);
  write_report_file(text);
  show_report_box(text);
  ExitProcess(code);
}

// Ends a tray app that must not run: it is still suspended, or could not be resumed.
[[noreturn]] void discard_and_fail(const PROCESS_INFORMATION& process, DWORD exit_code,
                                   const char* step, DWORD error) {
  TerminateProcess(process.hProcess, exit_code);
  WaitForSingleObject(process.hProcess, kTerminateWaitMs);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  fail(step, error);
}

[[noreturn]] void launch() {
  Buffer app = take_buffer();
  const DWORD own_length = GetModuleFileNameW(nullptr, app.units, launcher::kBufferUnits);
  if (own_length == 0 || own_length >= launcher::kBufferUnits) {
    fail(launcher::kStepLocateApp, GetLastError());
  }
  DWORD folder_end = own_length;
  while (folder_end > 0 && app.units[folder_end - 1] != L'\\') {
    --folder_end;
  }
  if (folder_end == 0) {
    fail(launcher::kStepLocateApp, launcher::kErrorBadPathname);
  }
  app.length = folder_end;
  app.units[folder_end] = 0;
  if (!launcher::append_utf8(app, launcher::kAppFile)) {
    fail(launcher::kStepAppPath, launcher::kErrorFilenameTooLong);
  }

  Buffer command = take_buffer();
  if (!launcher::build_command_line(command, app.units, GetCommandLineW())) {
    fail(launcher::kStepCommandLength, launcher::kErrorFilenameTooLong);
  }

  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  auto* attributes =
      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, list_size));
  if (attributes == nullptr) {
    fail(launcher::kStepAllocatePolicy, launcher::kErrorNotEnoughMemory);
  }
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    fail(launcher::kStepInitializePolicy, GetLastError());
  }
  DWORD64 policy = kExtensionPointDisableAlwaysOn;
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, &policy,
                                 sizeof policy, nullptr, nullptr)) {
    fail(launcher::kStepSetPolicy, GetLastError());
  }

  // Only a shortcut's show-window request reaches the tray app: no title, desktop, position or
  // standard handles of the launcher's own start.
  STARTUPINFOW own{};
  own.cb = sizeof own;
  GetStartupInfoW(&own);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = own.dwFlags & STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = own.wShowWindow;
  startup.lpAttributeList = attributes;

  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessW(app.units, command.units, nullptr, nullptr, FALSE,
                                      EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                                      nullptr, &startup.StartupInfo, &process);
  const DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  HeapFree(GetProcessHeap(), 0, attributes);
  if (!created) {
    fail(launcher::kStepCreateUi, create_error);
  }

  PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY in_force{};
  if (!GetProcessMitigationPolicy(process.hProcess, ProcessExtensionPointDisablePolicy, &in_force,
                                  sizeof in_force)) {
    const DWORD error = GetLastError();
    discard_and_fail(process, launcher::kErrorInvalidState, launcher::kStepVerifyPolicy, error);
  }
  if ((in_force.Flags & 1) == 0) {
    discard_and_fail(process, launcher::kErrorInvalidState, launcher::kStepVerifyPolicy,
                     launcher::kErrorInvalidState);
  }

  if (ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
    const DWORD error = GetLastError();
    discard_and_fail(process, error, launcher::kStepResumeUi, error);
  }
  CloseHandle(process.hThread);

  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
    fail(launcher::kStepWaitForUi, GetLastError());
  }
  DWORD exit_code = 1;
  if (!GetExitCodeProcess(process.hProcess, &exit_code)) {
    fail(launcher::kStepUiExitStatus, GetLastError());
  }
  CloseHandle(process.hProcess);
  ExitProcess(exit_code);
}

}  // namespace

// The process entry point (no runtime start-up code runs before it).
extern "C" void __stdcall ardenix_entry() { launch(); }

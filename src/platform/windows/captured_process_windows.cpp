/*
 * Starts a child with its standard output on a pipe and its input and error streams on the NUL
 * device, then reads the pipe, waits for the exit or ends the process tree through a job object.
 * start_captured_process hands the process, job and read end over to the returned objects, where
 * -1 marks a handle that is not held. Once fetched, the exit code is remembered, and later polls,
 * waits and terminations return early on it.
 */
#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/captured_process.hpp"
#include "platform/command_line.hpp"
#include "platform/windows/command_line_text.hpp"
#include "platform/windows/inherit_only.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

namespace {

HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t as_native(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Closes its handle on every early return, while take() passes it on and leaves null behind. Both
// empty forms are tested because CreateFileW fails with INVALID_HANDLE_VALUE and CreateJobObjectW
// with null.
struct HandleCloser {
  HANDLE handle = nullptr;
  ~HandleCloser() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  HANDLE take() {
    HANDLE h = handle;
    handle = nullptr;
    return h;
  }
};

}  // namespace

void OutputPipe::close() {
  if (native_ != -1) CloseHandle(as_handle(native_));
  native_ = -1;
}

SysResult<std::size_t> OutputPipe::read(std::span<char> buffer) {
  if (native_ == -1) return Win32Failure{ERROR_INVALID_HANDLE};
  DWORD got = 0;
  // The cap keeps the count within a DWORD: a 3 MiB buffer asks for 1,048,576 bytes, so one call
  // may fill only part of it.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
  if (!ReadFile(as_handle(native_), buffer.data(), want, &got, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return std::size_t{0};  // every writer has closed its end
    return Win32Failure{error};
  }
  return static_cast<std::size_t>(got);
}

void CapturedProcess::release() {
  if (process_ != -1) {
    // The zero timeout only asks whether the child has exited. One still running is ended and then
    // waited for, because termination is asynchronous.
    if (!exit_code_ && WaitForSingleObject(as_handle(process_), 0) != WAIT_OBJECT_0) {
      (void)terminate_tree(1);
      WaitForSingleObject(as_handle(process_), INFINITE);
    }
    CloseHandle(as_handle(process_));
  }
  if (group_ != -1) CloseHandle(as_handle(group_));
  process_ = -1;
  group_ = -1;
}

SysResult<std::optional<std::int32_t>> CapturedProcess::poll_exit() {
  if (exit_code_) return std::optional<std::int32_t>(exit_code_);
  if (process_ == -1) return Win32Failure{ERROR_INVALID_HANDLE};
  const DWORD r = WaitForSingleObject(as_handle(process_), 0);
  // Still running is an empty optional inside a successful result, distinct from a failed wait.
  if (r == WAIT_TIMEOUT) return std::optional<std::int32_t>();
  if (r != WAIT_OBJECT_0) return Win32Failure{GetLastError()};
  DWORD code = 0;
  if (!GetExitCodeProcess(as_handle(process_), &code)) return Win32Failure{GetLastError()};
  // The unsigned code is kept as signed: 0xC0000005 becomes -1073741819.
  exit_code_ = static_cast<std::int32_t>(code);
  return std::optional<std::int32_t>(exit_code_);
}

// Blocks without a time limit. A child stuck writing to a full pipe does not exit, so its output
// has to be drained before or during this wait.
SysResult<std::int32_t> CapturedProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (process_ == -1) return Win32Failure{ERROR_INVALID_HANDLE};
  if (WaitForSingleObject(as_handle(process_), INFINITE) != WAIT_OBJECT_0) {
    return Win32Failure{GetLastError()};
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(as_handle(process_), &code)) return Win32Failure{GetLastError()};
  exit_code_ = static_cast<std::int32_t>(code);
  return *exit_code_;
}

// Ends every process in the job, or just the child when there is no job or ending it fails. It
// does not wait; poll_exit or wait still has to fetch the exit code.
Win32Error CapturedProcess::terminate_tree(std::uint32_t exit_code) {
  if (exit_code_) return kErrorSuccess;
  if (process_ == -1) return ERROR_INVALID_HANDLE;
  terminated_with_ = static_cast<std::int32_t>(exit_code);
  if (group_ != -1 && TerminateJobObject(as_handle(group_), exit_code)) return kErrorSuccess;
  if (!TerminateProcess(as_handle(process_), exit_code)) return GetLastError();
  return kErrorSuccess;
}

SysResult<CapturedStart> start_captured_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HandleCloser read_end;
  HandleCloser write_end;
  if (!CreatePipe(&read_end.handle, &write_end.handle, &inherit, 0)) {
    return Win32Failure{GetLastError()};
  }
  // Both ends were created inheritable, but only the write end is meant for a child.
  SetHandleInformation(read_end.handle, HANDLE_FLAG_INHERIT, 0);
  HandleCloser null_device;
  null_device.handle =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);
  if (null_device.handle == INVALID_HANDLE_VALUE) return Win32Failure{GetLastError()};

  // Only these two handles reach the child, whatever else this process holds inheritable.
  auto inherit_only = windows_impl::InheritOnly::standard_streams(
      null_device.handle, write_end.handle, null_device.handle);
  if (!inherit_only.ok()) return Win32Failure{inherit_only.error()};
  // This copy points at the attribute list inside inherit_only, which must therefore live until
  // CreateProcessW returns.
  STARTUPINFOEXW startup = inherit_only->startup();

  HandleCloser job;
  job.handle = CreateJobObjectW(nullptr, nullptr);

  // CreateProcessW may modify the command line in place, so it needs this writable string.
  std::wstring line = windows_impl::command_line_for(program, arguments);
  PROCESS_INFORMATION info{};
  // The child starts suspended so that it joins the job before running any code; a process it
  // started earlier would be outside the job.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      nullptr, &startup.StartupInfo, &info)) {
    return Win32Failure{GetLastError()};
  }
  // Without the job (it could not be made or joined) only the child itself can be ended.
  if (job.handle != nullptr && !AssignProcessToJobObject(job.handle, info.hProcess)) {
    CloseHandle(job.take());
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);

  CapturedStart started;
  started.process =
      CapturedProcess(as_native(info.hProcess), job.handle != nullptr ? as_native(job.take()) : -1,
                      info.dwProcessId);
  started.output = OutputPipe(as_native(read_end.take()));
  // As long as the parent held a write handle, ReadFile would not report a broken pipe and read()
  // would block after the child was gone.
  return started;  // the parent's copy of the write end closes here
}

std::filesystem::path powershell_program() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT n = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  // Zero means failure, and a value above MAX_PATH is the size needed, with no usable path in the
  // buffer.
  const std::filesystem::path windows = (n > 0 && n <= MAX_PATH)
                                            ? std::filesystem::path(folder)
                                            : std::filesystem::path(L"C:\\Windows");
  return windows / L"System32" / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

}  // namespace ovrim::platform

/*
 * Opens, lists, waits for and ends other processes, and answers two questions about files.
 * open_process yields a ProcessHandle whose methods work on that handle, and the rights passed as
 * access decide which of them succeed. Their failures carry the Win32 error number. Files are
 * compared by volume and file index, so different spellings of a path to one file match.
 */
#include <windows.h>
// windows.h first
#include <tlhelp32.h>

#include <algorithm>

#include "platform/process_control.hpp"
#include "platform/windows/native_handle.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

namespace {

using windows_impl::handle_of;

struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
};

bool read_file_id(const std::filesystem::path& path, FileId& id) {
  // Reading attributes needs no data access, and BACKUP_SEMANTICS lets directories open; links are
  // followed.
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!ok) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

}  // namespace

void ProcessHandle::close() {
  if (native_ == -1) return;
  CloseHandle(handle_of(native_));
  native_ = -1;
}

WaitResult ProcessHandle::wait(std::chrono::milliseconds timeout) {
  // Clamped to 0 through 4294967294: -5 becomes a poll, and a huge value never turns into
  // INFINITE, which is 4294967295.
  const auto ms = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(
      std::max<std::chrono::milliseconds::rep>(timeout.count(), 0), INFINITE - 1));
  switch (WaitForSingleObject(handle_of(native_), ms)) {
    case WAIT_OBJECT_0:
      return {WaitOutcome::kEnded, kErrorSuccess};
    case WAIT_TIMEOUT:
      return {WaitOutcome::kTimedOut, kErrorSuccess};
    default:
      return {WaitOutcome::kFailed, GetLastError()};
  }
}

Win32Error ProcessHandle::terminate(std::uint32_t exit_code) {
  // Success means termination has begun; wait tells when the process has ended.
  return TerminateProcess(handle_of(native_), exit_code) ? kErrorSuccess : GetLastError();
}

SysResult<std::string> ProcessHandle::image_path() {
  std::wstring buffer(kMaxImagePathUnits, L'\0');
  // Going in it is the room in the buffer, coming out the characters written without the
  // terminator, which is why resize follows.
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(handle_of(native_), 0, buffer.data(), &size)) {
    return Win32Failure{GetLastError()};
  }
  buffer.resize(size);
  auto text = windows_impl::to_utf8(buffer);
  if (!text) return Win32Failure{ERROR_NO_UNICODE_TRANSLATION};
  return std::move(*text);
}

SysResult<std::uint32_t> ProcessHandle::exit_code() {
  DWORD code = 0;
  // A process still running reports 259 (STILL_ACTIVE), so wait first to know that the code is
  // final.
  if (!GetExitCodeProcess(handle_of(native_), &code)) return Win32Failure{GetLastError()};
  return static_cast<std::uint32_t>(code);
}

SysResult<std::uint64_t> ProcessHandle::creation_time() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(handle_of(native_), &created, &exited, &kernel, &user)) {
    return Win32Failure{GetLastError()};
  }
  // Counted in 100-nanosecond steps since 1601; with the pid it tells a process from a later one
  // that reuses the number.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

SysResult<std::vector<ProcessEntry>> snapshot_processes() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Win32Failure{GetLastError()};
  std::vector<ProcessEntry> entries;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (auto name = windows_impl::to_utf8(entry.szExeFile)) {
      entries.push_back({entry.th32ProcessID, std::move(*name)});
    }
  }
  const DWORD error = GetLastError();
  CloseHandle(snapshot);
  // A walk that breaks off midway still returns the entries gathered so far.
  if (error != ERROR_NO_MORE_FILES && entries.empty()) return Win32Failure{error};
  return entries;
}

SysResult<ProcessHandle> open_process(std::uint32_t pid, std::uint32_t access) {
  HANDLE process = OpenProcess(access, FALSE, pid);
  if (process == nullptr) return Win32Failure{GetLastError()};
  return ProcessHandle(reinterpret_cast<std::intptr_t>(process), pid);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  FileId ia;
  FileId ib;
  // false also covers a path that could not be opened, so it does not prove two different files.
  if (!read_file_id(a, ia) || !read_file_id(b, ib)) return false;
  return ia.volume == ib.volume && ia.high == ib.high && ia.low == ib.low;
}

// Lets open_process reach processes of other users when the account holds SeDebugPrivilege. The
// privilege is only switched on, not granted, and a failure is not reported.
void enable_debug_privilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid)) {
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  }
  CloseHandle(token);
}

Win32Error check_exclusive_write_open(const std::filesystem::path& file) {
  // Sharing mode 0 makes the open fail while another handle has the file open for reading, writing
  // or deleting. The answer holds only for that moment, as the handle is closed at once.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(handle);
  return kErrorSuccess;
}

}  // namespace ovrim::platform

#pragma once
// Other processes: listing them, opening them by id, waiting for them, ending them and reading
// their image and exit code; the exclusive write-open check of a program file.
//
// Windows: CreateToolhelp32Snapshot, OpenProcess, WaitForSingleObject, TerminateProcess,
// QueryFullProcessImageNameW, GetExitCodeProcess, CreateFileW.
// Linux stand-in: /proc and process file descriptors (pidfd). A process's executable name is the
// file name of /proc/<pid>/exe (its comm name when that link cannot be read); opening for
// termination needs the right to signal the process; termination is SIGKILL; a program file that
// a running process executes, or that any other process holds open, fails the exclusive check
// with ERROR_SHARING_VIOLATION. The exit code of a process is readable only for the caller's own
// children.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32_error.hpp"

namespace ovrim::platform {

// Process access rights.
inline constexpr std::uint32_t kProcessTerminate = 0x0001;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kProcessSynchronize = 0x00100000;

// The exit code of a process that has not ended.
inline constexpr std::uint32_t kStillActive = 259;

// The longest image path read, in UTF-16 units.
inline constexpr std::size_t kMaxImagePathUnits = 32768;

// One entry of a process snapshot.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe_name;  // the executable's file name, UTF-8
};

enum class WaitOutcome { kEnded, kTimedOut, kFailed };

struct WaitResult {
  WaitOutcome outcome = WaitOutcome::kFailed;
  Win32Error error = kErrorSuccess;  // for kFailed
};

// An open process; closed when destroyed.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(std::intptr_t native, std::uint32_t pid) : native_(native), pid_(pid) {}
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() { close(); }

  std::uint32_t pid() const { return pid_; }
  bool is_open() const { return native_ != -1; }
  void close();

  // Waits until the process has ended, at most `timeout`.
  WaitResult wait(std::chrono::milliseconds timeout);
  Win32Error terminate(std::uint32_t exit_code);
  // The full path of the process's executable, UTF-8.
  SysResult<std::string> image_path();
  // kStillActive while the process runs.
  SysResult<std::uint32_t> exit_code();
  // When the process was created, as a Windows file time (100 ns units since 1601-01-01 UTC).
  // Together with the id it names one process even after the id is reused.
  SysResult<std::uint64_t> creation_time();

 private:
  std::intptr_t native_ = -1;
  std::uint32_t pid_ = 0;
  std::uint32_t ended_code_ = kStillActive;  // Linux: the exit code once collected
};

SysResult<std::vector<ProcessEntry>> snapshot_processes();

SysResult<ProcessHandle> open_process(std::uint32_t pid, std::uint32_t access);

// True when both paths name the same existing file (same volume and file index).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Enables the debugging privilege of the own process, best effort (nothing on Linux).
void enable_debug_privilege();

// Opens the file for writing with no sharing, never creating it, and closes it again. Gives the
// error of the open, or kErrorSuccess.
Win32Error check_exclusive_write_open(const std::filesystem::path& file);

}  // namespace ovrim::platform

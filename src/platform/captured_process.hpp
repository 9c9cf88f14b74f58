#pragma once
// A child program whose standard output the caller reads: standard input and standard error on
// the null device, standard output into a pipe of its own, no window. The child and everything it
// starts can be ended together.
//
// Windows: CreateProcessW with CREATE_NO_WINDOW and an explicit list of inherited handles (the
// null device and the pipe's write end only, so two children started at once never hold each
// other's pipe), the child placed in a job object of its own; ending the tree terminates the job.
// Linux stand-in: fork and exec with the child leading a process group of its own; ending the tree
// sends SIGKILL to that group. A child ended this way reports the exit code it was given; a child
// killed by any other signal reports 128 plus the signal number.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win32_error.hpp"

namespace ovrim::platform {

// The read end of a child's output pipe; closed when destroyed.
class OutputPipe {
 public:
  OutputPipe() = default;
  explicit OutputPipe(std::intptr_t native) : native_(native) {}
  OutputPipe(OutputPipe&& other) noexcept;
  OutputPipe& operator=(OutputPipe&& other) noexcept;
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  ~OutputPipe() { close(); }

  // Blocks until some output is there; the number of bytes read, 0 once every writer has closed
  // its end.
  SysResult<std::size_t> read(std::span<char> buffer);
  void close();

 private:
  std::intptr_t native_ = -1;
};

// A started child; when destroyed while it still runs, its tree is ended and it is waited for.
class CapturedProcess {
 public:
  CapturedProcess() = default;
  CapturedProcess(std::intptr_t process, std::intptr_t group, std::uint32_t pid)
      : process_(process), group_(group), pid_(pid) {}
  CapturedProcess(CapturedProcess&& other) noexcept;
  CapturedProcess& operator=(CapturedProcess&& other) noexcept;
  CapturedProcess(const CapturedProcess&) = delete;
  CapturedProcess& operator=(const CapturedProcess&) = delete;
  ~CapturedProcess();

  std::uint32_t pid() const { return pid_; }
  // Never waits: the exit code once the child has ended, nothing while it runs.
  SysResult<std::optional<std::int32_t>> poll_exit();
  // Waits without limit for the child to end; its exit code.
  SysResult<std::int32_t> wait();
  // Ends the child and every process it started that is still in its group, with `exit_code`.
  Win32Error terminate_tree(std::uint32_t exit_code);

 private:
  void release();

  std::intptr_t process_ = -1;  // Windows: process handle; Linux: the pid (-1 once waited for)
  std::intptr_t group_ = -1;    // Windows: job handle; Linux: the process group id
  std::uint32_t pid_ = 0;
  std::optional<std::int32_t> exit_code_;
  std::optional<std::int32_t> terminated_with_;
};

struct CapturedStart {
  CapturedProcess process;
  OutputPipe output;
};

// Starts `program` with `arguments` (each one argument of the child, the program name not among
// them), inheriting the environment and working folder. Fails with the system's error of the
// start: kErrorFileNotFound or kErrorPathNotFound when the program is missing, kErrorAccessDenied
// when it may not be run.
SysResult<CapturedStart> start_captured_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments);

// Where Windows PowerShell lives: System32/WindowsPowerShell/v1.0/powershell.exe below the
// Windows folder as the system reports it. Linux stand-in: the same path below $OVRIM_ROOT/Windows
// with the file name "powershell" (a program the tests put there); "C:/Windows" stands in when
// OVRIM_ROOT is unset, which names no program.
std::filesystem::path powershell_program();

}  // namespace ovrim::platform

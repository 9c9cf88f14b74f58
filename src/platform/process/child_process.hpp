#pragma once
// A child program started with a changed environment, a working folder, no window and three new
// pipes, and the kill-on-close job that ends it when the starting process lets go of it; or a
// child started suspended, without pipes or inherited handles, that runs only once it is in its
// job (also as another user).
//
// Windows: CreateProcessW with CREATE_NO_WINDOW and three anonymous pipes, a job object whose
// extended limits carry JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE.
// Linux stand-in: fork and exec with three pipes; the child leads a process group of its own and
// asks the kernel for SIGKILL when the thread that started it ends (so it dies with the service,
// also when the service is killed); closing the job kills the whole group. Errors of the start
// come back as Windows numbers: an image the loader refuses (ENOEXEC, an executable of another
// machine) is 193 (ERROR_BAD_EXE_FORMAT).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_control.hpp"
#include "platform/user_launch.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::platform {

inline constexpr Win32Error kErrorBadExeFormat = 193;
inline constexpr Win32Error kErrorVirusInfected = 225;
inline constexpr Win32Error kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// One end of a pipe to or from the child. Reads and writes block the calling thread.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(std::intptr_t native) : native_(native) {}
  PipeEnd(PipeEnd&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  bool is_open() const { return native_ != -1; }
  void close();
  // Bytes read; 0 once the other end has closed and everything was read.
  SysResult<std::size_t> read(std::span<std::uint8_t> into);
  // Bytes accepted (at least 1), or the error; a closed reader gives kErrorBrokenPipe.
  SysResult<std::size_t> write(std::span<const std::uint8_t> bytes);

 private:
  std::intptr_t native_ = -1;
};

// Changes to the starting process's environment, applied in order: a value sets, none removes.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildSpec {
  std::filesystem::path program;
  std::filesystem::path working_folder;
  EnvironmentChanges environment;
};

class ChildProcess;

// A job that kills the processes in it when its last handle closes.
class KillOnCloseJob {
 public:
  KillOnCloseJob() = default;
  KillOnCloseJob(KillOnCloseJob&& other) noexcept;
  KillOnCloseJob& operator=(KillOnCloseJob&& other) noexcept;
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;
  ~KillOnCloseJob() { close(); }

  // An unnamed job without attributes.
  static SysResult<KillOnCloseJob> create();
  // Sets the kill-on-close limit.
  Win32Error configure();
  Win32Error assign(const ChildProcess& process);
  bool is_open() const { return native_ != -1; }
  // Ends every process in the job (when the limit is set) and closes the handle.
  void close();
  // Clears the job's limits and closes the handle: the processes in it outlive the job. On
  // failure the job is kept as it was.
  Win32Error release();

 private:
  std::intptr_t native_ = -1;
  int group_ = 0;  // Linux: the process group assigned, 0 before
  bool kill_on_close_ = false;
};

// A started child. Dropped while it still runs and while kill-on-drop is set, it is terminated with
// exit code 1; then its handles and pipes are closed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }
  std::intptr_t native() const { return native_; }
  bool kill_on_drop = true;

  PipeEnd& input() { return input_; }
  PipeEnd& output() { return output_; }
  PipeEnd& error_output() { return error_; }

  // Waits until the process has ended, at most `timeout`.
  WaitResult wait(std::chrono::milliseconds timeout);
  // Ending an ended process counts as success.
  Win32Error terminate(std::uint32_t exit_code);
  // kStillActive while the process runs; never waits.
  SysResult<std::uint32_t> exit_code();

 private:
  friend SysResult<ChildProcess> spawn_child(const ChildSpec& spec,
                                             const std::vector<std::string>& arguments);
  // Each build's start of a suspended child that is placed in a job before it runs.
  friend struct HeldChildStart;
  void release();

  std::intptr_t native_ = -1;  // process handle (Windows), process fd (Linux)
  std::intptr_t thread_ = -1;  // main thread handle (Windows)
  std::uint32_t pid_ = 0;
  std::optional<std::uint32_t> ended_code_;
  PipeEnd input_;
  PipeEnd output_;
  PipeEnd error_;
};

// Starts the program, running (not suspended), with CREATE_NO_WINDOW, the environment of this
// process changed by `spec.environment` (this process's own environment stays as it is), and
// new pipes for its standard input, output and error. Those three pipe ends are the only
// handles it inherits (Linux: every other descriptor is closed on exec).
SysResult<ChildProcess> spawn_child(const ChildSpec& spec);
// The same with arguments: appended to the quoted program path, each after one blank and as it
// is (Windows), or passed as the program's arguments (Linux).
SysResult<ChildProcess> spawn_child(const ChildSpec& spec,
                                    const std::vector<std::string>& arguments);

// Starts the program (arguments as for spawn_child) suspended, with no window, no pipes and no
// inherited handles, the environment of this process changed by `spec.environment`; places it in
// `job` and only then lets it run, so nothing it does happens outside the job. When placing or
// resuming fails, the suspended process is terminated with exit code 1 and waited for (at most
// 5,000 ms) before the error comes back.
// Linux stand-in: the forked child leads its own process group and waits for the go-ahead on a
// pipe before exec; standard input, output and error are the null device.
SysResult<ChildProcess> spawn_child_in_job(const ChildSpec& spec,
                                           const std::vector<std::string>& arguments,
                                           KillOnCloseJob& job);

// Starts `program` as the token's user, with exactly `environment`, in `working_folder`, on the
// interactive desktop "winsta0\default", the command line being the program's path in double
// quotes; suspended, with no inherited handles, placed in `job` and then let run, as
// spawn_child_in_job (a failure after the start ends the process in the same way).
// Windows: CreateProcessAsUserW with CREATE_UNICODE_ENVIRONMENT and CREATE_SUSPENDED.
// Linux stand-in: the forked child takes on the token's uid with its groups and waits for the
// go-ahead as above; unlike spawn_child_in_job it is not bound to the starting thread's life, so
// that a released job lets it outlive the starting process.
SysResult<ChildProcess> spawn_user_child_in_job(const UserToken& token,
                                                const UserEnvironment& environment,
                                                const std::filesystem::path& program,
                                                const std::filesystem::path& working_folder,
                                                KillOnCloseJob& job);

}  // namespace ovrim::platform

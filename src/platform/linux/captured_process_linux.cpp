/*
 * Runs a program in its own process group with its standard output on a pipe, and lets the caller
 * read that output, poll or wait for the exit, and kill the group. A second pipe tells the parent
 * whether the exec worked, so a failed start is returned as an error rather than as an exit code.
 * Once the child has been waited for, its exit code is kept and the process id is dropped, and
 * later calls answer from the kept code.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/captured_process.hpp"
#include "platform/linux/child_start.hpp"
#include "platform/linux/errno_win32.hpp"

namespace ovrim::platform {

void OutputPipe::close() {
  if (native_ != -1) ::close(static_cast<int>(native_));
  // -1 marks a closed pipe, so closing twice is harmless and read refuses.
  native_ = -1;
}

SysResult<std::size_t> OutputPipe::read(std::span<char> buffer) {
  if (native_ == -1) return Win32Failure{kErrorInvalidParameter};
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(native_), buffer.data(), buffer.size());
    // For a non-empty buffer, 0 means end of output: every holder of the write end has closed it.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Win32Failure{linux_impl::win32_error_from_errno(errno)};
  }
}

void CapturedProcess::release() {
  // Nothing is left to kill or collect. Otherwise the kill comes before the wait, which could
  // block for as long as the child runs.
  if (process_ == -1) return;
  (void)terminate_tree(1);
  (void)wait();
}

namespace {

// After terminate_tree a SIGKILL death reports the code asked for there; other signal deaths give
// 128 plus the number, so SIGTERM (15) gives 143. A child that exited by itself before the kill
// keeps its own code.
std::int32_t code_of(int status, const std::optional<std::int32_t>& terminated_with) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    if (terminated_with && WTERMSIG(status) == SIGKILL) return *terminated_with;
    return 128 + WTERMSIG(status);
  }
  return -1;
}

}  // namespace

SysResult<std::optional<std::int32_t>> CapturedProcess::poll_exit() {
  if (exit_code_) return std::optional<std::int32_t>(exit_code_);
  if (process_ == -1) return Win32Failure{kErrorInvalidParameter};
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Win32Failure{linux_impl::win32_error_from_errno(errno)};
  // Still running: a success that holds an empty optional.
  if (r == 0) return std::optional<std::int32_t>();
  exit_code_ = code_of(status, terminated_with_);
  // The child has been collected, so the system may reuse its id; it must not be signalled or
  // waited for again.
  process_ = -1;
  return std::optional<std::int32_t>(exit_code_);
}

// Blocks until the child ends. A child that fills the pipe stalls until someone reads, so drain
// the output first.
SysResult<std::int32_t> CapturedProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (process_ == -1) return Win32Failure{kErrorInvalidParameter};
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(process_), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Win32Failure{linux_impl::win32_error_from_errno(errno)};
  exit_code_ = code_of(status, terminated_with_);
  process_ = -1;
  return *exit_code_;
}

Win32Error CapturedProcess::terminate_tree(std::uint32_t exit_code) {
  if (exit_code_) return kErrorSuccess;  // already ended and waited for
  if (process_ == -1) return kErrorInvalidParameter;
  // Stored before the kill so that code_of can swap it in for the signal number.
  terminated_with_ = static_cast<std::int32_t>(exit_code);
  // The group is the child's own; until the child is waited for, its id cannot name another
  // process or group.
  if (::kill(-static_cast<pid_t>(group_), SIGKILL) != 0 &&
      ::kill(static_cast<pid_t>(process_), SIGKILL) != 0) {
    return linux_impl::win32_error_from_errno(errno);
  }
  return kErrorSuccess;
}

SysResult<CapturedStart> start_captured_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Win32Failure{linux_impl::win32_error_from_errno(errno)};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    // Saved because the closes below may overwrite errno.
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Win32Failure{linux_impl::win32_error_from_errno(error)};
  }
  // The argument list is built before the fork, since the child of a threaded process should not
  // allocate memory before exec.
  std::vector<std::string> texts;
  texts.push_back(program.string());
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = linux_impl::c_string_pointers(texts);
  const std::string path = program.string();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    for (const int fd : {out[0], out[1], report[0], report[1]}) ::close(fd);
    return Win32Failure{linux_impl::win32_error_from_errno(error)};
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    linux_impl::begin_clean_child();
    // The copy on descriptor 1 does not inherit close-on-exec, so it stays open in the new program
    // while the original pipe ends close.
    if (::dup2(out[1], 1) < 0) linux_impl::fail_child(report[1]);
    ::execv(path.c_str(), argv.data());
    // Reached only when execv failed, as it does not return on success.
    linux_impl::fail_child(report[1]);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before the parent may need it
  ::close(out[1]);
  ::close(report[1]);
  int child_error = 0;
  ssize_t n;
  do {
    // A successful exec closes the child's write end and the read gives 0; a full int is the
    // child's errno. The parent's own write end must be closed by now, or the end would not be
    // seen.
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    ::close(out[0]);
    int status = 0;
    // Collects the failed child so that it does not stay behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Win32Failure{linux_impl::win32_error_from_errno(child_error)};
  }
  CapturedStart started;
  started.process = CapturedProcess(pid, pid, static_cast<std::uint32_t>(pid));
  started.output = OutputPipe(out[0]);
  return started;
}

std::filesystem::path powershell_program() {
  const char* root = std::getenv("OVRIM_ROOT");
  // An empty variable counts as unset. With OVRIM_ROOT=/tmp/r the result is
  // /tmp/r/Windows/System32/WindowsPowerShell/v1.0/powershell; whether it exists is not checked.
  const std::filesystem::path windows = (root != nullptr && *root != '\0')
                                            ? std::filesystem::path(root) / "Windows"
                                            : std::filesystem::path("C:/Windows");
  return windows / "System32/WindowsPowerShell/v1.0/powershell";
}

}  // namespace ovrim::platform

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/child_start.hpp"
#include "platform/linux/errno_win32.hpp"
#include "platform/linux/user_token_native.hpp"
#include "platform/process/child_process.hpp"

extern char** environ;

namespace ovrim::platform {
namespace {

using linux_impl::win32_error_from_errno;

int fd_of(std::intptr_t native) { return static_cast<int>(native); }

// The environment of this process with the changes applied in order.
std::vector<std::string> changed_environment(const EnvironmentChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

Win32Error start_error(int error_number) {
  // The loader's refusal of an image is what Windows reports as a bad executable format.
  if (error_number == ENOEXEC || error_number == ELIBBAD) return kErrorBadExeFormat;
  return win32_error_from_errno(error_number);
}

// The errno the child reported through the pipe before a failed exec; 0 when exec happened.
int reported_start_error(int fd) {
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : 0;
}

// A descriptor of the child just forked; without one the child is killed and collected.
SysResult<std::intptr_t> open_own_child(pid_t pid) {
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) return static_cast<std::intptr_t>(pidfd);
  const int e = errno;
  (void)::kill(pid, SIGKILL);
  (void)::waitpid(pid, nullptr, 0);
  return Win32Failure{win32_error_from_errno(e)};
}

struct PipePair {
  int fd[2] = {-1, -1};
  ~PipePair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

}  // namespace

void PipeEnd::close() {
  if (native_ != -1) ::close(fd_of(std::exchange(native_, -1)));
}

SysResult<std::size_t> PipeEnd::read(std::span<std::uint8_t> into) {
  if (native_ == -1) return Win32Failure{kErrorInvalidParameter};
  for (;;) {
    const ssize_t n = ::read(fd_of(native_), into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Win32Failure{win32_error_from_errno(errno)};
  }
}

SysResult<std::size_t> PipeEnd::write(std::span<const std::uint8_t> bytes) {
  if (native_ == -1) return Win32Failure{kErrorInvalidParameter};
  for (;;) {
    // MSG-less pipes: a closed reader gives EPIPE (SIGPIPE is blocked for this write below).
    const ssize_t n = ::write(fd_of(native_), bytes.data(), bytes.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Win32Failure{kErrorBrokenPipe};
    if (errno == EPIPE) return Win32Failure{kErrorBrokenPipe};
    if (errno != EINTR) return Win32Failure{win32_error_from_errno(errno)};
  }
}

SysResult<KillOnCloseJob> KillOnCloseJob::create() {
  KillOnCloseJob job;
  job.native_ = 0;  // nothing to open: the job is the process group it will be given
  return job;
}

Win32Error KillOnCloseJob::configure() {
  if (native_ == -1) return kErrorInvalidParameter;
  kill_on_close_ = true;
  return kErrorSuccess;
}

Win32Error KillOnCloseJob::assign(const ChildProcess& process) {
  if (native_ == -1 || process.pid() == 0) return kErrorInvalidParameter;
  // The child made itself the leader of its group before exec; a group of another id means the
  // process is not the one started here.
  const pid_t group = ::getpgid(static_cast<pid_t>(process.pid()));
  if (group < 0) return win32_error_from_errno(errno);
  if (group != static_cast<pid_t>(process.pid())) return kErrorAccessDenied;
  group_ = group;
  return kErrorSuccess;
}

void KillOnCloseJob::close() {
  if (native_ == -1) return;
  if (kill_on_close_ && group_ > 0) (void)::kill(-group_, SIGKILL);
  native_ = -1;
  group_ = 0;
  kill_on_close_ = false;
}

Win32Error KillOnCloseJob::release() {
  if (native_ == -1) return kErrorInvalidParameter;
  native_ = -1;
  group_ = 0;
  kill_on_close_ = false;
  return kErrorSuccess;
}

void ChildProcess::release() {
  if (native_ != -1) {
    if (kill_on_drop && !ended_code_) {
      (void)terminate(1);
      (void)wait(std::chrono::milliseconds(5000));
    }
    // Collects the process, so no zombie is left behind.
    if (!ended_code_) (void)::waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG);
    ::close(fd_of(std::exchange(native_, -1)));
  }
  input_.close();
  output_.close();
  error_.close();
}

WaitResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (native_ == -1) return {WaitOutcome::kFailed, kErrorInvalidParameter};
  if (ended_code_) return {WaitOutcome::kEnded, kErrorSuccess};
  pollfd fd{fd_of(native_), POLLIN, 0};
  const int n = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  if (n < 0) {
    if (errno == EINTR) return {WaitOutcome::kTimedOut, kErrorSuccess};
    return {WaitOutcome::kFailed, win32_error_from_errno(errno)};
  }
  if (n == 0) return {WaitOutcome::kTimedOut, kErrorSuccess};
  auto code = exit_code();
  if (!code) return {WaitOutcome::kFailed, code.error()};
  return {WaitOutcome::kEnded, kErrorSuccess};
}

Win32Error ChildProcess::terminate(std::uint32_t /*exit_code*/) {
  if (native_ == -1) return kErrorInvalidParameter;
  if (ended_code_) return kErrorSuccess;
  if (::syscall(SYS_pidfd_send_signal, fd_of(native_), SIGKILL, nullptr, 0) == 0) {
    return kErrorSuccess;
  }
  // A process that has already ended (and is waiting to be collected) counts as ended.
  if (errno == ESRCH) return kErrorSuccess;
  return win32_error_from_errno(errno);
}

SysResult<std::uint32_t> ChildProcess::exit_code() {
  if (native_ == -1) return Win32Failure{kErrorInvalidParameter};
  if (ended_code_) return *ended_code_;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(native_), &info, WEXITED | WNOHANG) != 0) {
    return Win32Failure{win32_error_from_errno(errno)};
  }
  if (info.si_pid == 0) return kStillActive;
  // A killed process reads as exit code 1, as TerminateProcess(…, 1) leaves it.
  ended_code_ = info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status) : 1u;
  return *ended_code_;
}

SysResult<ChildProcess> spawn_child(const ChildSpec& spec) { return spawn_child(spec, {}); }

SysResult<ChildProcess> spawn_child(const ChildSpec& spec,
                                    const std::vector<std::string>& arguments) {
  PipePair in, out, err, report;
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
      ::pipe2(err.fd, O_CLOEXEC) != 0 || ::pipe2(report.fd, O_CLOEXEC) != 0) {
    return Win32Failure{win32_error_from_errno(errno)};
  }
  std::vector<std::string> env_text = changed_environment(spec.environment);
  std::vector<char*> envp = linux_impl::c_string_pointers(env_text);
  std::vector<std::string> argv_text{spec.program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = linux_impl::c_string_pointers(argv_text);
  const std::string program = spec.program.string();
  const std::string folder = spec.working_folder.string();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return Win32Failure{win32_error_from_errno(errno)};
  if (pid == 0) {
    linux_impl::begin_clean_child();
    // Dies with the thread that started it, even when the service itself is killed.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) linux_impl::fail_child(report.fd[1]);
    if (::getppid() != parent) ::_exit(1);
    if (::setpgid(0, 0) != 0) linux_impl::fail_child(report.fd[1]);
    if (::dup2(in.fd[0], 0) < 0 || ::dup2(out.fd[1], 1) < 0 || ::dup2(err.fd[1], 2) < 0) {
      linux_impl::fail_child(report.fd[1]);
    }
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) linux_impl::fail_child(report.fd[1]);
    ::execve(program.c_str(), argv.data(), envp.data());
    linux_impl::fail_child(report.fd[1]);
  }
  ::close(std::exchange(report.fd[1], -1));
  if (const int child_errno = reported_start_error(report.fd[0]); child_errno != 0) {
    (void)::waitpid(pid, nullptr, 0);
    return Win32Failure{start_error(child_errno)};
  }
  ChildProcess child;
  const auto pidfd = open_own_child(pid);
  if (!pidfd) return Win32Failure{pidfd.error()};
  child.native_ = *pidfd;
  child.pid_ = static_cast<std::uint32_t>(pid);
  child.input_ = PipeEnd(std::exchange(in.fd[1], -1));
  child.output_ = PipeEnd(std::exchange(out.fd[0], -1));
  child.error_ = PipeEnd(std::exchange(err.fd[0], -1));
  return child;
}

// A child forked to wait for the go-ahead before exec, placed in a job in between.
struct HeldChildStart {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string folder;
  const linux_impl::Identity* identity = nullptr;  // none: this process's own
  bool dies_with_parent = true;

  SysResult<ChildProcess> run(KillOnCloseJob& job) const;

 private:
  // In the child: only calls that are safe after fork.
  [[noreturn]] void in_child(char* const* argv_pointers, char* const* envp, int go_fd,
                             int report_fd, pid_t parent) const;
};

void HeldChildStart::in_child(char* const* argv_pointers, char* const* envp, int go_fd,
                              int report_fd, pid_t parent) const {
  linux_impl::begin_clean_child();
  if (identity != nullptr && !linux_impl::take_identity(*identity)) {
    linux_impl::fail_child(report_fd);
  }
  if (dies_with_parent) {
    // Dies with the thread that started it, even when the service itself is killed.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) linux_impl::fail_child(report_fd);
    if (::getppid() != parent) ::_exit(1);
  }
  if (::setpgid(0, 0) != 0) linux_impl::fail_child(report_fd);
  if (!folder.empty() && ::chdir(folder.c_str()) != 0) linux_impl::fail_child(report_fd);
  // Held here, as a suspended process, until the parent has placed it in the job.
  char go_ahead = 0;
  ssize_t n = 0;
  do {
    n = ::read(go_fd, &go_ahead, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(1);
  ::execve(program.c_str(), argv_pointers, envp);
  linux_impl::fail_child(report_fd);
}

SysResult<ChildProcess> HeldChildStart::run(KillOnCloseJob& job) const {
  PipePair go, report;
  if (::pipe2(go.fd, O_CLOEXEC) != 0 || ::pipe2(report.fd, O_CLOEXEC) != 0) {
    return Win32Failure{win32_error_from_errno(errno)};
  }
  std::vector<std::string> env_text = environment;
  std::vector<char*> envp = linux_impl::c_string_pointers(env_text);
  std::vector<std::string> argv_text = argv;
  std::vector<char*> argv_pointers = linux_impl::c_string_pointers(argv_text);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return Win32Failure{win32_error_from_errno(errno)};
  if (pid == 0) in_child(argv_pointers.data(), envp.data(), go.fd[0], report.fd[1], parent);
  ::close(std::exchange(report.fd[1], -1));
  ::close(std::exchange(go.fd[0], -1));
  // Both sides make the group, so it exists whichever runs first.
  (void)::setpgid(pid, pid);
  ChildProcess child;
  const auto pidfd = open_own_child(pid);
  if (!pidfd) return Win32Failure{pidfd.error()};
  child.native_ = *pidfd;
  child.pid_ = static_cast<std::uint32_t>(pid);
  const Win32Error assigned = job.assign(child);
  if (assigned != kErrorSuccess) {
    // Closing the go-ahead pipe unheard also ends the child before exec.
    ::close(std::exchange(go.fd[1], -1));
    (void)child.terminate(1);
    (void)child.wait(std::chrono::milliseconds(5000));
    return Win32Failure{assigned};
  }
  const char go_ahead = 1;
  ssize_t sent = 0;
  do {
    sent = ::write(go.fd[1], &go_ahead, 1);
  } while (sent < 0 && errno == EINTR);
  ::close(std::exchange(go.fd[1], -1));
  if (const int child_errno = reported_start_error(report.fd[0]); child_errno != 0) {
    (void)child.wait(std::chrono::milliseconds(5000));
    return Win32Failure{start_error(child_errno)};
  }
  if (sent != 1) {
    (void)child.terminate(1);
    (void)child.wait(std::chrono::milliseconds(5000));
    return Win32Failure{kErrorBrokenPipe};
  }
  return child;
}

SysResult<ChildProcess> spawn_child_in_job(const ChildSpec& spec,
                                           const std::vector<std::string>& arguments,
                                           KillOnCloseJob& job) {
  HeldChildStart start{spec.program.string(),
                       {spec.program.string()},
                       changed_environment(spec.environment),
                       spec.working_folder.string()};
  start.argv.insert(start.argv.end(), arguments.begin(), arguments.end());
  return start.run(job);
}

SysResult<ChildProcess> spawn_user_child_in_job(const UserToken& token,
                                                const UserEnvironment& environment,
                                                const std::filesystem::path& program,
                                                const std::filesystem::path& working_folder,
                                                KillOnCloseJob& job) {
  const linux_impl::Identity identity = linux_impl::identity_of(token.native().uid);
  HeldChildStart start{program.string(),        {program.string()}, environment.native().entries,
                       working_folder.string(), &identity,          false};
  return start.run(job);
}

}  // namespace ovrim::platform

/*
 * Starts a program through two forks and three pipes. A short-lived middle process forks the
 * service, sends its pid up the pid pipe and exits; the caller reaps the middle process, reads the
 * pid, runs the callback and then releases the service with one byte on the go pipe. A successful
 * exec closes the error pipe, so end of file there means success, while an errno value means
 * failure.
 */
#include "platform/linux/detached_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/linux/child_start.hpp"
#include "platform/linux/errno_win32.hpp"

namespace ovrim::platform::linux_impl {

namespace {

// Owns both ends; -1 marks a closed end, so closing twice is harmless and the destructor closes
// what is left on an early return.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
};

// False on end of file before `size` bytes as well as on an error.
bool read_all(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// In the new process: wait for the go, give it a clean start and run the program. Only calls that
// are safe after fork.
[[noreturn]] void run_program(const char* program, char* const* argv, char* const* envp, int go_fd,
                              int error_fd) {
  char go = 0;
  ssize_t n;
  do {
    n = ::read(go_fd, &go, 1);
  } while (n < 0 && errno == EINTR);
  // End of file means the caller closed the go pipe or died without sending the byte, so the
  // program must not start.
  if (n != 1) ::_exit(127);
  ::setsid();  // a session and process group of its own
  begin_clean_child();
  if (::chdir("/") == 0) ::execve(program, argv, envp);
  fail_child(error_fd);
}

}  // namespace

SysResult<pid_t> spawn_detached(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment,
                                const std::function<void(pid_t)>& before_exec) {
  // Copied and turned into pointers before the fork, as allocating memory in the child may
  // deadlock.
  std::vector<std::string> argv_texts = arguments;
  std::vector<std::string> env_texts = environment;
  const auto argv = c_string_pointers(argv_texts);
  const auto envp = c_string_pointers(env_texts);
  Pipe pid_pipe, go_pipe, error_pipe;
  if (!pid_pipe.open() || !go_pipe.open() || !error_pipe.open()) {
    return Win32Failure{win32_error_from_errno(errno)};
  }
  const pid_t middle = ::fork();
  if (middle < 0) return Win32Failure{win32_error_from_errno(errno)};
  if (middle == 0) {
    // The middle process ends at once, so the service is no child of the caller and outlives
    // it.
    ::close(pid_pipe.read_end);
    ::close(go_pipe.write_end);
    ::close(error_pipe.read_end);
    const pid_t service = ::fork();
    if (service == 0)
      run_program(program.c_str(), argv.data(), envp.data(), go_pipe.read_end,
                  error_pipe.write_end);
    // A failed second fork sends -1, which the caller rejects as a pid.
    [[maybe_unused]] const auto written = ::write(pid_pipe.write_end, &service, sizeof service);
    ::_exit(service > 0 ? 0 : 1);
  }
  // While the caller held these write ends, its reads could never reach end of file.
  pid_pipe.close_write();
  go_pipe.close_read();
  error_pipe.close_write();
  int middle_status = 0;
  while (::waitpid(middle, &middle_status, 0) < 0 && errno == EINTR) {
  }
  pid_t service = -1;
  if (!read_all(pid_pipe.read_end, &service, sizeof service) || service <= 0) {
    return Win32Failure{kErrorGenFailure};
  }
  before_exec(service);
  const char go = 1;
  [[maybe_unused]] const auto written = ::write(go_pipe.write_end, &go, 1);
  go_pipe.close_write();
  int exec_error = 0;
  if (read_all(error_pipe.read_end, &exec_error, sizeof exec_error)) {
    return Win32Failure{win32_error_from_errno(exec_error)};
  }
  return service;
}

bool process_is_running(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return false;
  // The program name in parentheses may itself hold spaces or ')', so the last ')' counts: in "12
  // (a) b) S 1" the state is S.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace ovrim::platform::linux_impl

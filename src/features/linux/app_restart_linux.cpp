// The stand-in's parts of the restart: the administrator is root, and a program is started again
// as a grandchild (so this program never has to collect it) with this program's environment and
// standard handles; a start that fails comes back through a pipe closed on exec.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "features/app_restart.hpp"
#include "platform/app/app_path_probe.hpp"

namespace ovrim::features {

std::optional<bool> platform_process_elevated() { return ::geteuid() == 0; }

common::Status platform_start_program(std::string_view path) {
  const auto folder_text = program_folder_text(path);
  if (!folder_text) return common::make_error(kRestartManually, "no folder");
  const std::string program = platform::program_file(path).string();
  const std::string folder = platform::program_file(*folder_text).string();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return common::make_error(kReopenFailed, "pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) {
      int error = 0;
      if (::chdir(folder.c_str()) != 0) {
        error = errno;
      } else {
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        error = errno;
      }
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return common::make_error(kReopenFailed, "fork");
  }
  ::waitpid(child, nullptr, 0);
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) return common::make_error(kReopenFailed, "exec");
  return {};
}

}  // namespace ovrim::features

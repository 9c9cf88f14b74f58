/*
 * Builds the null-terminated pointer arrays that execve takes and resets descriptors and signals
 * in a forked child.
 */
#include "platform/linux/child_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace ovrim::platform::linux_impl {

std::vector<char*> c_string_pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  // The pointers lead into the strings themselves, so `texts` must stay alive and unchanged until
  // exec.
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Descriptors above 2 are marked close-on-exec, not closed, so fail_child can still write to its
// pipe.
void begin_clean_child() {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // With standard streams closed, open may itself return 0 to 2, which must stay open.
    if (null_fd > 2) ::close(null_fd);
  }
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int s : {SIGTERM, SIGUSR1, SIGPIPE, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
}

void fail_child(int error_fd) {
  const int error = errno;
  [[maybe_unused]] const auto written = ::write(error_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace ovrim::platform::linux_impl

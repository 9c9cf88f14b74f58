/*
 * Carries raw bytes over the process's standard descriptors, restarting calls that a signal
 * interrupts.
 */
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/linux/errno_win32.hpp"
#include "platform/standard_streams.hpp"

namespace ovrim::platform {

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take part of the data: if 3 of 10 bytes go out, the next round offers the other
    // 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// With the signal ignored, writing to a closed pipe fails with EPIPE and gives false instead of
// ending the process.
void prepare_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

SysResult<std::size_t> read_standard_input(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    // Zero is passed on as success: the end of the input, or an empty buffer.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Win32Failure{linux_impl::win32_error_from_errno(errno)};
  }
}

bool write_standard_output(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }

bool write_standard_error(std::string_view bytes) { return write_all(STDERR_FILENO, bytes); }

}  // namespace ovrim::platform

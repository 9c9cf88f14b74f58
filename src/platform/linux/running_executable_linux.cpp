/*
 * Finds the path of the running program from the /proc/self/exe link.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/running_executable.hpp"

namespace ovrim::platform {

common::Result<std::filesystem::path> running_executable_path() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long target without an error, so a result that fills the buffer is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    return common::make_error("permissionDenied", "running executable unreadable");
  }
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer);
}

}  // namespace ovrim::platform

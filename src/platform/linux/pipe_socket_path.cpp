/*
 * Turns a pipe name into a socket path under the root folder, checking the name before it becomes
 * part of a path.
 */
#include "platform/linux/pipe_socket_path.hpp"

#include <sys/un.h>

#include <cstdlib>

namespace ovrim::platform::linux_impl {

namespace {
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
}

std::optional<std::string> pipe_socket_path(std::string_view pipe_name) {
  if (!pipe_name.starts_with(kPipePrefix)) return std::nullopt;
  const std::string_view name = pipe_name.substr(kPipePrefix.size());
  // The length 2 is given explicitly, since the text would otherwise end at the NUL that is one of
  // the two characters searched for.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const char* root = std::getenv("OVRIM_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  std::string path = std::string(root) + "/pipe/" + std::string(name);
  // Equality is refused too, which leaves one byte for the terminating NUL.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return path;
}

}  // namespace ovrim::platform::linux_impl

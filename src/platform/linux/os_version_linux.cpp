/*
 * Passes the kernel release string from uname to leading_version_numbers, or gives nothing if
 * uname fails.
 */
#include <sys/utsname.h>

#include "platform/os_version.hpp"

namespace ovrim::platform {

std::optional<std::string> os_version_text() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return leading_version_numbers(names.release);
}

}  // namespace ovrim::platform

/*
 * Asks getrandom for the bytes still missing until none are left; an interrupted call is retried,
 * while any other failure or a zero count aborts.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/random/system_random.hpp"

namespace ovrim::platform {

void system_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("fatal: the system random source failed\n", stderr);
      std::abort();
    }
    // One call may give fewer bytes than asked.
    out = out.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace ovrim::platform

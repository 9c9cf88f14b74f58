/*
 * Gives the current process id and names the calling thread.
 */
#include <pthread.h>
#include <unistd.h>

#include <string>

#include "platform/process_info.hpp"

namespace ovrim::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void set_current_thread_name(std::string_view name) {
  // Linux allows 16 bytes including the NUL and rejects longer names, so the name is cut rather
  // than lost.
  constexpr std::size_t kMaxLinuxThreadName = 15;
  const std::string text(name.substr(0, kMaxLinuxThreadName));
  ::pthread_setname_np(::pthread_self(), text.c_str());
}

}  // namespace ovrim::platform

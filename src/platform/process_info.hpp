#pragma once
// Facts about the running process and its threads.

#include <cstdint>
#include <string_view>

namespace ovrim::platform {

std::uint32_t current_process_id();

// Names the calling thread for debuggers and process listings (best effort; Linux keeps at most
// 15 bytes of it).
void set_current_thread_name(std::string_view name);

}  // namespace ovrim::platform

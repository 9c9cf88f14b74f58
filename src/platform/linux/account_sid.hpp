#pragma once
// How the Linux stand-in names accounts the way Windows does: uid 0 is SYSTEM, any other uid u is
// the user "S-1-5-21-0-0-0-<u>".

#include <cstdint>
#include <string>

namespace ovrim::platform::linux_impl {

std::string sid_text_for_uid(std::uint32_t uid);

}  // namespace ovrim::platform::linux_impl

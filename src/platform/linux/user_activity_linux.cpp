/*
 * Reports idle time as unknown and internet settings as default values.
 */
#include "platform/user_activity.hpp"

namespace ovrim::platform {

std::optional<std::uint64_t> idle_seconds() { return std::nullopt; }

InternetSettings read_internet_settings() { return {}; }

}  // namespace ovrim::platform

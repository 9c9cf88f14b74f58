#pragma once
// The failure records of the WireGuard NT back end.

#include <functional>
#include <string>
#include <string_view>

#include "connection/journal/service_event.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::connection {

// Records a "nativeStage" record (the stage token, the code word when canonical else "unknown",
// outcome "failed", the Windows error number as value and, when not 0, as osCode) through
// `submit` (the service journal when empty) and returns the code word.
std::string stage_failure(const std::function<void(journal::ServiceEvent)>& submit,
                          std::string_view stage, platform::Win32Error error,
                          std::string_view code);

// Records a "nativeStage" record of the stage with outcome "succeeded".
void stage_success(const std::function<void(journal::ServiceEvent)>& submit,
                   std::string_view stage);

}  // namespace ovrim::connection

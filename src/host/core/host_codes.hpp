#pragma once
// Error words the host's operations answer with, shared by its rooms.

#include <string_view>

namespace ovrim::host {

inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kInvalidResponse = "invalid_response";
inline constexpr std::string_view kServiceUnavailable = "serviceUnavailable";

}  // namespace ovrim::host

#pragma once
// Error codes the platform layer's storage and permission failures carry.

#include <string_view>

namespace ovrim::platform {

inline constexpr std::string_view kStorageUnavailable = "storageUnavailable";
inline constexpr std::string_view kPermissionDenied = "permissionDenied";
inline constexpr std::string_view kInvalidConfiguration = "invalidConfiguration";

}  // namespace ovrim::platform

/*
 * Fixed error codes for the updater's results; dispatch.cpp pairs them with a short detail text,
 * so a caller can compare the code and leave the detail alone.
 */
#pragma once
// The code words the updater answers with.
#include <string_view>

namespace ovrim::updater {

inline constexpr std::string_view kUpdateInvalid = "updateInvalid";
inline constexpr std::string_view kUpdateFailed = "updateFailed";
inline constexpr std::string_view kUpdateUnavailable = "updateUnavailable";
inline constexpr std::string_view kUpdateNeedsSpace = "updateNeedsSpace";
inline constexpr std::string_view kPermissionDenied = "permissionDenied";
inline constexpr std::string_view kStorageUnavailable = "storageUnavailable";
inline constexpr std::string_view kBusy = "busy";

}  // namespace ovrim::updater

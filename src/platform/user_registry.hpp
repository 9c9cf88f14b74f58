#pragma once
// String values in the current user's registry hive (HKEY_CURRENT_USER), as raw UTF-16 bytes:
// read as stored (environment references such as %USERPROFILE% are not expanded), written as
// REG_SZ or REG_EXPAND_SZ, and removed. Bounds and text conversion are the caller's.
//
// Windows: RegGetValueW with RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
// RegCreateKeyExW (REG_OPTION_NON_VOLATILE, KEY_SET_VALUE) and RegSetValueExW; RegDeleteKeyValueW.
// Linux stand-in: the user's hive is the folder $OVRIM_ROOT/registry/HKEY_CURRENT_USER/<user SID>,
// a key is a folder below it (one folder per "\"-separated part), and a value is the file
// "<name>.value" in its key's folder holding the type as 4 little-endian bytes and then the
// value's bytes. Value types other than REG_SZ and REG_EXPAND_SZ are refused, as on Windows.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ovrim::platform {

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;

// The value's size in bytes; nothing when the key or the value does not exist. Any other failure
// (another value type included) is "storageUnavailable".
common::Result<std::optional<std::uint64_t>> user_registry_value_size(std::string_view subkey,
                                                                      std::string_view name);

// The value's bytes, when they fit in `capacity` bytes; "storageUnavailable" otherwise (also when
// the value is gone or grew since its size was read).
common::Result<std::vector<std::uint8_t>> read_user_registry_value(std::string_view subkey,
                                                                   std::string_view name,
                                                                   std::uint64_t capacity);

// Creates the key when needed and sets the value, of `type` kRegSz or kRegExpandSz, to `units`
// (the caller includes the terminating NUL). Failure: "storageUnavailable".
common::Status write_user_registry_string(std::string_view subkey, std::string_view name,
                                          std::uint32_t type, std::span<const char16_t> units);

// Removes the value; one that does not exist (or whose key does not) counts as removed.
// Failure: "storageUnavailable".
common::Status delete_user_registry_value(std::string_view subkey, std::string_view name);

// Tells running programs that the environment changed: WM_SETTINGCHANGE with "Environment" sent to
// every top-level window, not waiting on a hung one and at most 1000 ms. The outcome is not
// reported. Linux stand-in: appends the line "Environment" to $OVRIM_ROOT/shell/settingchange.txt.
void broadcast_environment_change();

}  // namespace ovrim::platform

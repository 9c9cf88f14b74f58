#pragma once
// String values of the current user's registry (HKEY_CURRENT_USER), as the login Run entry needs
// them.
//
// Windows: RegCreateKeyExW (non-volatile, KEY_SET_VALUE), RegSetValueExW of REG_SZ with the text
// in UTF-16 and its terminating NUL, RegDeleteValueW, RegCloseKey.
// Linux stand-in: a key is the folder
// $OVRIM_ROOT/registry/HKEY_CURRENT_USER/<user SID>/<key path, "\" read as "/">, and a REG_SZ
// value is the file "<value name>.sz" in it holding exactly the bytes Windows would store (the
// UTF-16LE text with its terminating NUL). An unset OVRIM_ROOT or a folder that cannot be made
// answers kErrorAccessDenied; a missing value answers kErrorFileNotFound when deleted.

#include <memory>
#include <string_view>

#include "platform/win32_error.hpp"

namespace ovrim::platform {

class UserRegistryKey {
 public:
  struct Native;
  UserRegistryKey();
  explicit UserRegistryKey(std::unique_ptr<Native> native);
  UserRegistryKey(UserRegistryKey&&) noexcept;
  UserRegistryKey& operator=(UserRegistryKey&&) noexcept;
  ~UserRegistryKey();

  // Sets the value `name` to the UTF-8 `text` as REG_SZ.
  Win32Error set_string(std::string_view name, std::string_view text);
  // Removes the value `name`; kErrorFileNotFound when it does not exist.
  Win32Error delete_value(std::string_view name);

 private:
  std::unique_ptr<Native> native_;
};

// Opens the key `path` (backslash-separated) below HKEY_CURRENT_USER for setting values,
// creating it when it does not exist.
SysResult<UserRegistryKey> create_user_registry_key(std::string_view path);

}  // namespace ovrim::platform

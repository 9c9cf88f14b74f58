/*
 * Wraps one open registry key of the current user: create_user_registry_key opens or creates it,
 * the methods set and delete values through it, and destroying the object closes it. Names and
 * text are converted to UTF-16 on the way in. The registry calls return their error number
 * directly, so it is passed on without GetLastError.
 */
#include <windows.h>

#include <string>

#include "platform/shell/user_registry.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

using windows_impl::to_wide;

struct UserRegistryKey::Native {
  HKEY key = nullptr;
  ~Native() {
    if (key != nullptr) RegCloseKey(key);
  }
};

// Defined here rather than in the header because unique_ptr needs the complete Native to destroy
// it.
UserRegistryKey::UserRegistryKey() = default;
UserRegistryKey::UserRegistryKey(std::unique_ptr<Native> native) : native_(std::move(native)) {}
UserRegistryKey::UserRegistryKey(UserRegistryKey&&) noexcept = default;
UserRegistryKey& UserRegistryKey::operator=(UserRegistryKey&&) noexcept = default;
UserRegistryKey::~UserRegistryKey() = default;

Win32Error UserRegistryKey::set_string(std::string_view name, std::string_view text) {
  // True for a default-constructed or moved-from object, which has no key.
  if (!native_) return kErrorInvalidParameter;
  const std::wstring value_name = to_wide(name);
  const std::wstring value = to_wide(text);
  // The size counts the terminating NUL: twice the number of UTF-16 units.
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  return static_cast<Win32Error>(RegSetValueExW(native_->key, value_name.c_str(), 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(value.c_str()),
                                                bytes));
}

Win32Error UserRegistryKey::delete_value(std::string_view name) {
  if (!native_) return kErrorInvalidParameter;
  const std::wstring value_name = to_wide(name);
  return static_cast<Win32Error>(RegDeleteValueW(native_->key, value_name.c_str()));
}

SysResult<UserRegistryKey> create_user_registry_key(std::string_view path) {
  const std::wstring key_path = to_wide(path);
  auto native = std::make_unique<UserRegistryKey::Native>();
  // KEY_SET_VALUE is enough for both setting and deleting values; reading through this handle
  // would be refused.
  const LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &native->key, nullptr);
  if (status != ERROR_SUCCESS) {
    // Keeps the destructor of Native from closing a key that was never opened.
    native->key = nullptr;
    return Win32Failure{static_cast<Win32Error>(status)};
  }
  return UserRegistryKey(std::move(native));
}

}  // namespace ovrim::platform

/*
 * Deletes the product's value from the current user's Run key, so that Windows no longer starts it
 * at login. A value that is already gone counts as success, which lets the removal be repeated.
 * Once opened, the key is closed on each way out.
 */
#include <windows.h>

#include "host/cleanup/uninstall_cleanup.hpp"
#include "platform/product_folders.hpp"

namespace ovrim::host {

common::Status remove_launch_at_login_entry() {
  HKEY key = nullptr;
  // RegCreateKeyExW also succeeds when the key does not exist yet, so a missing key is no error.
  LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return common::make_error("storageUnavailable", "Run key: " + std::to_string(status));
  }
  // The entry names the launcher in the installation folder; removing it still needs the folder.
  auto programs = platform::install_dir();
  if (!programs) {
    RegCloseKey(key);
    return std::move(programs).error();
  }
  status = RegDeleteValueW(key, L"OvrimVPN");
  RegCloseKey(key);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return common::make_error("storageUnavailable", "Run value: " + std::to_string(status));
  }
  return {};
}

}  // namespace ovrim::host

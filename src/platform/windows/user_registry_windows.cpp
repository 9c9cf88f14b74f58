/*
 * Measures, reads, writes and deletes string values under the current user's registry hive, and
 * tells running programs when the environment has changed. A caller can ask for a value's size
 * first and pass it on as the capacity for reading. Names arrive as narrow text and are widened
 * for each call, while value data passes through unconverted as bytes or UTF-16 units. The
 * broadcast is separate: writing or deleting does not trigger it.
 */
#include <windows.h>

#include <string>

#include "platform/error_codes.hpp"
#include "platform/user_registry.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

namespace {

// Only the two string types match. RRF_NOEXPAND returns references such as %PATH% as stored;
// expanding them would lose the original text if it were written back.
constexpr DWORD kStringFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;

common::Error failed(const char* call, LSTATUS status) {
  return common::make_error(kStorageUnavailable,
                            std::string(call) + " failed, status " + std::to_string(status));
}

}  // namespace

common::Result<std::optional<std::uint64_t>> user_registry_value_size(std::string_view subkey,
                                                                      std::string_view name) {
  const std::wstring key = windows_impl::to_wide(subkey);
  const std::wstring value = windows_impl::to_wide(name);
  DWORD size = 0;
  // With no data buffer, the call only reports the size in bytes, counting the terminator.
  const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), kStringFlags,
                                      nullptr, nullptr, &size);
  // A missing key or value is a normal answer, an empty optional, and not an error.
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::uint64_t>();
  if (status != ERROR_SUCCESS) return failed("RegGetValueW", status);
  return std::optional<std::uint64_t>(size);
}

common::Result<std::vector<std::uint8_t>> read_user_registry_value(std::string_view subkey,
                                                                   std::string_view name,
                                                                   std::uint64_t capacity) {
  const std::wstring key = windows_impl::to_wide(subkey);
  const std::wstring value = windows_impl::to_wide(name);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(capacity));
  DWORD size = static_cast<DWORD>(capacity);
  // A value that has grown beyond the capacity since it was measured makes this call fail, so no
  // shortened text is returned.
  const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), kStringFlags,
                                      nullptr, bytes.empty() ? nullptr : bytes.data(), &size);
  if (status != ERROR_SUCCESS) return failed("RegGetValueW", status);
  // The size now holds the bytes actually delivered: with a capacity of 64 and a 22-byte value, 22
  // remain.
  bytes.resize(size);
  return bytes;
}

common::Status write_user_registry_string(std::string_view subkey, std::string_view name,
                                          std::uint32_t type, std::span<const char16_t> units) {
  if (type != kRegSz && type != kRegExpandSz) {
    return common::make_error(kStorageUnavailable, "not a string type");
  }
  const std::wstring key_name = windows_impl::to_wide(subkey);
  const std::wstring value = windows_impl::to_wide(name);
  HKEY key = nullptr;
  // Creates the key if it is missing and opens it otherwise, asking only for the right to set
  // values.
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, key_name.c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return failed("RegCreateKeyExW", status);
  // The length is in bytes, so 5 units are stored as 10. No terminator is added; one is stored
  // only if the units include it.
  status = RegSetValueExW(key, value.c_str(), 0, type, reinterpret_cast<const BYTE*>(units.data()),
                          static_cast<DWORD>(units.size() * sizeof(char16_t)));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return failed("RegSetValueExW", status);
  return {};
}

common::Status delete_user_registry_value(std::string_view subkey, std::string_view name) {
  const std::wstring key = windows_impl::to_wide(subkey);
  const std::wstring value = windows_impl::to_wide(name);
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str());
  // Deleting a value that does not exist succeeds, so the call can be repeated without harm.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return failed("RegDeleteKeyValueW", status);
  }
  return {};
}

void broadcast_environment_change() {
  DWORD_PTR result = 0;
  // The text tells windows such as Explorer's to reload environment variables. The limit of 1000
  // ms applies to each window, and hung ones are skipped, so an unresponsive program cannot block
  // the caller indefinitely. The outcome is ignored.
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                      SMTO_ABORTIFHUNG, 1000, &result);
}

}  // namespace ovrim::platform

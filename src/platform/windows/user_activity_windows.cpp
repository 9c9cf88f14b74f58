/*
 * Reports how long the user has been idle and reads the user's proxy settings from the registry.
 * The settings are read through one key handle, and each value that is missing, has another type
 * or has an unacceptable size is left empty without affecting the others.
 */
#include <windows.h>

#include <string>

#include "platform/user_activity.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {
namespace {

constexpr wchar_t kInternetSettings[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Stored strings are read when they hold 2 to 8192 bytes.
constexpr DWORD kMinStringBytes = 2;
constexpr DWORD kMaxStringBytes = 8192;

std::optional<std::uint32_t> read_dword(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> read_text(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size < kMinStringBytes ||
      size > kMaxStringBytes) {
    return std::nullopt;
  }
  // The extra unit leaves room for a terminator and for an odd trailing byte: 22 bytes give 12
  // units.
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  DWORD read = size;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &read) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || read > size) {
    return std::nullopt;
  }
  buffer.resize(read / sizeof(wchar_t));
  // Stored text may lack a terminator or carry data after it, so the cut is made at the first NUL,
  // if there is one.
  if (const auto nul = buffer.find(L'\0'); nul != std::wstring::npos) buffer.resize(nul);
  return windows_impl::to_utf8(buffer);
}

}  // namespace

std::optional<std::uint64_t> idle_seconds() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof(info);
  if (!GetLastInputInfo(&info)) return std::nullopt;
  // If the last input came at 0xFFFFF000 and the counter now reads 0x1000, the difference is
  // 0x2000, or 8192 ms, which gives 8 seconds.
  const DWORD since = GetTickCount() - info.dwTime;  // unsigned 32-bit arithmetic wraps
  return static_cast<std::uint64_t>(since / 1000);
}

InternetSettings read_internet_settings() {
  InternetSettings settings;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return settings;
  }
  settings.proxy_enable = read_dword(key, L"ProxyEnable");
  // A server left over from a disabled proxy is not reported.
  if (settings.proxy_enable && *settings.proxy_enable != 0) {
    settings.proxy_server = read_text(key, L"ProxyServer");
  }
  settings.auto_config_url = read_text(key, L"AutoConfigURL");
  RegCloseKey(key);
  return settings;
}

}  // namespace ovrim::platform

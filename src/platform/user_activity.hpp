#pragma once
// What the desktop knows about its user's activity and network settings: the time since the
// last keyboard or mouse input, and the user's system proxy settings as stored.
//
// Windows: GetLastInputInfo and GetTickCount; the values "ProxyEnable", "ProxyServer" and
// "AutoConfigURL" under HKEY_CURRENT_USER "Software\Microsoft\Windows\CurrentVersion\Internet
// Settings".
//
// Linux stand-in: no input clock (none) and no proxy settings (every value absent).

#include <cstdint>
#include <optional>
#include <string>

namespace ovrim::platform {

// Whole seconds since the last input, or none when the system cannot tell.
std::optional<std::uint64_t> idle_seconds();

// The stored values; an unreadable value is absent. Texts are cut at their first NUL.
struct InternetSettings {
  std::optional<std::uint32_t> proxy_enable;
  std::optional<std::string> proxy_server;  // read only while "ProxyEnable" is set
  std::optional<std::string> auto_config_url;
};
InternetSettings read_internet_settings();

}  // namespace ovrim::platform

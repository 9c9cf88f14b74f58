/*
 * Answers start-up's questions about Windows and assembles the window host. start_windows_host
 * turns the system version into a frame kind, fills an options object with callbacks for pages,
 * icons and browser reports, and moves it into the host. The small queries share no state: each
 * reads the system afresh when called and turns a failed read into a plain fallback value.
 */
#include "windows_shell.hpp"

#include <windows.h>

#include "page_assets/page_assets.hpp"
#include "platform/known_folders.hpp"
#include "tray/startup.hpp"
#include "tray/tray_icon.hpp"

namespace ovrim::quillet {

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

WindowsVersion windows_version() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // ntdll is mapped into every Windows process, so the handle needs no load and no release.
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  // The call returns an NTSTATUS, where zero means success.
  if (get == nullptr || get(&info) != 0) return {};
  return {info.dwMajorVersion, info.dwBuildNumber};
}

bool system_uses_light_theme() {
  DWORD value = 0;
  DWORD size = sizeof value;
  // The type flag makes a value that is not a DWORD fail the call, so the status check covers both
  // a missing and a mistyped value.
  const LSTATUS st = RegGetValueW(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
      L"SystemUsesLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return st == ERROR_SUCCESS && value != 0;
}

std::optional<std::int64_t> extension_point_policy() {
  DWORD flags = 0;
  if (!GetProcessMitigationPolicy(GetCurrentProcess(), ProcessExtensionPointDisablePolicy, &flags,
                                  sizeof flags)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(flags);
}

common::Result<std::unique_ptr<shell::windows_host::WindowsHost>> start_windows_host(
    shell::HostHandlers handlers, tray::RuntimeRecords& records,
    std::vector<std::string> connect_origins) {
  shell::windows_host::WindowsHostOptions options;
  const auto version = windows_version();
  options.frame_kind = std::string(tray::frame_kind(version.major, version.build));
  options.connect_origins = std::move(connect_origins);
  options.pages = [](std::string_view path) -> std::optional<shell::windows_host::PageFile> {
    const auto* asset = page_assets::find_asset(path);
    if (asset == nullptr) return std::nullopt;
    return shell::windows_host::PageFile{
        {reinterpret_cast<const char*>(asset->compressed.data()), asset->compressed.size()}, true};
  };
  // The bytes are copied into a vector, so the result does not depend on where the icon is kept.
  options.tray_icon = [](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
    const auto bytes = tray::tray_icon_bytes(key);
    if (!bytes) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  };
  // Without a local application data folder the option keeps its default.
  if (auto local = platform::known_folder_path(platform::KnownFolder::kLocalAppData)) {
    options.browser_data_folder = *local / "OvrimVPN" / "WebView2";
  }
  // This callback and the two below hold `records` by reference, so it must outlive whatever may
  // still call them.
  options.process_failed = [&records](std::optional<std::int64_t> kind) {
    records.on_content_process_failed(kind);
  };
  options.navigation_completed = [&records](std::optional<bool> ok,
                                            std::optional<std::int64_t> status) {
    records.on_navigation_completed(ok, status);
  };
  options.hook_unavailable = [&records] {
    records.record_runtime_event("uiEvent", "uiHookUnavailable", std::nullopt);
  };
  return shell::windows_host::WindowsHost::start(std::move(options), std::move(handlers));
}

}  // namespace ovrim::quillet

#include "windows_shell.hpp"

#include <windows.h>

#include <iostream>
#include <thread>

#include "page_assets/page_assets.hpp"
#include "platform/known_folders.hpp"
#include "shell/single_instance.hpp"
#include "shell/windows/windows_host.hpp"
#include "tray/startup.hpp"

namespace ovrim::quillet {

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

// The system's own version (the compatibility layer does not rewrite it).
std::string_view system_frame_kind() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (get == nullptr || get(&info) != 0) return tray::frame_kind(0, 0);
  return tray::frame_kind(info.dwMajorVersion, info.dwBuildNumber);
}

}  // namespace

int run_windows_shell(const std::vector<std::string>& args) {
  auto runtime = shell::shell_runtime_folder();
  if (!runtime) {
    std::cerr << shell::kStartupLockFailure << ": " << runtime.code() << "\n";
    return 1;
  }
  auto lock =
      shell::take_startup_lock(*runtime, common::SystemClock::instance(),
                               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  if (!lock) {
    std::cerr << shell::kStartupLockFailure << ": "
              << (lock.error().detail.empty() ? lock.code() : lock.error().detail) << "\n";
    return 1;
  }
  std::atomic<shell::windows_host::WindowsHost*> host_ptr{nullptr};
  shell::SecondLaunch self{args, std::filesystem::current_path().string()};
  auto claim = shell::claim_instance(*runtime, self, [&](shell::SecondLaunch other) {
    if (auto* h = host_ptr.load()) h->deliver_second_launch(std::move(other));
  });
  if (!claim) {
    std::cerr << "Ovrim VPN could not start: " << claim.code() << "\n";
    return 1;
  }
  if (!claim->listener) return 0;

  shell::windows_host::WindowsHostOptions options;
  options.frame_kind = std::string(system_frame_kind());
  options.pages = [](std::string_view path) -> std::optional<shell::windows_host::PageFile> {
    const auto* asset = page_assets::find_asset(path);
    if (asset == nullptr) return std::nullopt;
    return shell::windows_host::PageFile{
        {reinterpret_cast<const char*>(asset->compressed.data()), asset->compressed.size()}, true};
  };
  if (auto local = platform::known_folder_path(platform::KnownFolder::kLocalAppData)) {
    options.browser_data_folder = *local / "OvrimVPN" / "WebView2";
  }
  shell::HostHandlers handlers;
  handlers.menu_event = [&](std::string_view item) {
    auto* h = host_ptr.load();
    if (item == "quit") h->exit(0);
    if (item == "show") {
      (void)h->show("main");
      (void)h->set_focus("main");
    }
  };
  handlers.second_launch = [&](const shell::SecondLaunch&) {
    auto* h = host_ptr.load();
    (void)h->show("main");
    (void)h->set_focus("main");
  };
  auto started = shell::windows_host::WindowsHost::start(std::move(options), std::move(handlers));
  if (!started) {
    std::cerr << "Ovrim VPN could not start: "
              << (started.error().detail.empty() ? started.code() : started.error().detail) << "\n";
    return 1;
  }
  auto& host = **started;
  host_ptr = &host;
  lock->reset();

  for (const char* label : {"main", "settings"}) {
    shell::WindowConfig config;
    config.label = label;
    config.title = "Ovrim VPN";
    (void)host.create_window(config);
  }
  shell::TrayConfig tray_config;
  tray_config.tooltip = "Ovrim VPN";
  tray_config.menu = {{"show", "Show", true}, {"", "", true}, {"quit", "Quit", true}};
  (void)host.create_tray(tray_config);
  bool background = false;
  for (const auto& a : args) background = background || a == tray::kBackgroundSwitch;
  if (!background) {
    (void)host.show("main");
    (void)host.set_focus("main");
  }
  const int code = host.run();
  host_ptr = nullptr;
  claim->listener.reset();
  return code;
}

}  // namespace ovrim::quillet

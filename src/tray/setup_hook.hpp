#pragma once
// The setup hook finishes the shell once the window host and its main window exist: Windows 10's
// adjustments of the main window, the tray menu and icon, the deep links of the command line, and
// then the long-lived work of the process in its order (agent endpoint with the command-line
// client's refresh, diagnostic reports, the state loop). Also the tray menu's handler and the
// task that runs a host operation picked from the menu.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/window_host.hpp"
#include "tray/quit.hpp"
#include "tray/runtime_records.hpp"

namespace ovrim::tray {

class Ui;
class StateRenderer;
class TrayIcon;

// The main window's height on Windows 10 when its own cannot be read.
inline constexpr double kFallbackMainHeight = 440;
// Windows 10 widens the main window by its gutter on both sides.
inline constexpr double kWindows10MainExtraWidth = 32;
inline constexpr double kFallbackWindows10MainWidth = 412;

struct SetupDeps {
  shell::WindowHost* host = nullptr;
  RuntimeRecords* records = nullptr;
  StateRenderer* renderer = nullptr;
  TrayIcon* tray_icon = nullptr;
  AppFlags* flags = nullptr;
  std::uint32_t os_major = 10;
  std::uint32_t os_build = 22000;
  std::function<bool()> light_theme;
  // Prepares the webview of a window that exists now.
  std::function<void(std::string_view label)> on_webview_created;
  // Starts a task per deep link among the arguments.
  std::function<void(std::span<const std::string> args)> handle_deep_links;
  // The agent endpoint and the command-line client's start-up refresh, started together.
  std::function<void()> start_agent_endpoint;
  std::function<void()> start_diagnostic_reports;
  // Starts the state loop; whether its first non-loading state opens a window.
  std::function<void(bool show_on_first)> start_state_loop;
  std::vector<std::string> args;
};

// Runs once on the event-loop thread; an error fails the start-up.
common::Status setup_app(const SetupDeps& deps);

struct TrayMenuDeps {
  StateRenderer* renderer = nullptr;
  // Starts run_tray_operation with the operation as a task.
  std::function<void(std::string operation)> start_operation;
  // The main surface when the windows and the tray exist; else remembered for later.
  std::function<void()> show_main_surface_or_defer;
  std::function<void()> open_settings;
  // Asks the window host to exit with code 0.
  std::function<void()> quit;
};

// The tray menu's handler, on the event-loop thread; it never waits.
void on_tray_menu_event(const TrayMenuDeps& deps, std::string_view item);

// One host operation picked from the tray, in a task: its state is rendered, and an error (of the
// request or in the state) brings the main surface up.
void run_tray_operation(const HostCall& host_call, StateRenderer& renderer,
                        const std::function<void()>& bring_up_main_surface,
                        std::string_view operation);

}  // namespace ovrim::tray

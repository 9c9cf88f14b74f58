/*
 * Brings the tray shell up in a fixed order and then serves its menu. In setup_app the steps whose
 * failure ends the start come before the deep links, the agent endpoint, the reports and the state
 * loop, so a failed start has launched none of these. A menu click is turned into a callback, with
 * the operation chosen from the state the StateRenderer holds at that moment. run_tray_operation
 * then waits for the host's answer and feeds it back to the same renderer, so the next click sees
 * the new state.
 */
#include "tray/setup_hook.hpp"

#include "diagnostics/record_tables.hpp"
#include "tray/render_state.hpp"
#include "tray/state_loop.hpp"
#include "tray/tray_icon.hpp"
#include "tray/window_geometry.hpp"
#include "tray/windows_ui.hpp"

namespace ovrim::tray {

namespace json = common::json;

namespace {

common::Status adjust_for_windows10(shell::WindowHost& host) {
  const auto main = host.window("main");
  // Having no main window is not an error; there is just nothing to adjust.
  if (!main) return {};
  if (auto st = host.set_shadow("main", false); !st) return st;
  const auto* definition = find_window_definition("main");
  // The width starts from the definition and not from the present window, so a repeated call does
  // not widen it again: 380 + 32 = 412.
  const double width = definition != nullptr
                           ? definition->config.size.width + kWindows10MainExtraWidth
                           : kFallbackWindows10MainWidth;
  // The inner size is in physical pixels and set_size takes logical ones: 660 at scale 1.5 is 440.
  // The check avoids dividing by a zero scale.
  const double height =
      main->scale > 0 ? main->inner_size.height / main->scale : kFallbackMainHeight;
  return host.set_size("main", {width, height});
}

}  // namespace

common::Status setup_app(const SetupDeps& deps) {
  auto& host = *deps.host;
  if (deps.records != nullptr)
    deps.records->record_runtime_event("startupCheckpoint", diagnostics::kFrameworkReadyStage);
  if (deps.on_webview_created)
    for (const auto& label : host.window_labels()) deps.on_webview_created(label);
  if (is_windows10(deps.os_major, deps.os_build)) {
    if (auto st = adjust_for_windows10(host); !st) return st;
  }
  deps.renderer->register_tray();
  const bool light = deps.light_theme ? deps.light_theme() : false;
  const double scale = primary_scale(host);
  // The image is not kept; making it here lets an icon error fail the start before the tray
  // exists. The tray itself is given the key.
  if (auto image = tray_icon_image("off", light, scale); !image) return image.error();
  shell::TrayConfig tray;
  tray.id = std::string(kTrayIconId);
  tray.tooltip = std::string(kProductName);
  tray.icon_key = icon_key("off", light, scale);
  tray.menu = initial_tray_menu();
  if (auto st = host.create_tray(tray); !st) return st;
  deps.tray_icon->mark_created();
  if (deps.handle_deep_links) deps.handle_deep_links(deps.args);
  if (deps.start_agent_endpoint) deps.start_agent_endpoint();
  if (deps.start_diagnostic_reports) deps.start_diagnostic_reports();
  bool show_on_first = true;
  for (const auto& arg : deps.args)
    if (arg == "--background") show_on_first = false;
  // The exchange reads and clears the flag in one step, so a show requested before this point is
  // used once, even in a background start.
  if (!show_on_first) show_on_first = deps.flags->pending_show.exchange(false);
  deps.start_state_loop(show_on_first);
  return {};
}

void on_tray_menu_event(const TrayMenuDeps& deps, std::string_view item) {
  if (item == "toggle") {
    deps.start_operation(deps.renderer->active() ? "disconnect" : "connect");
  } else if (item == "update") {
    deps.start_operation(deps.renderer->update_available() ? "update" : "checkUpdates");
  } else if (item == "open") {
    deps.show_main_surface_or_defer();
  } else if (item == "settings") {
    deps.open_settings();
  } else if (item == "quit") {
    deps.quit();
  }
}

void run_tray_operation(const HostCall& host_call, StateRenderer& renderer,
                        const std::function<void()>& bring_up_main_surface,
                        std::string_view operation) {
  std::string request = R"({"operation":)";
  json::append_string(request, operation);
  request += '}';
  // The parse result is dereferenced unchecked, which relies on append_string having quoted and
  // escaped the operation, as in {"operation":"connect"}.
  const auto outcome = wait_for_host(host_call, *json::parse(request));
  if (!outcome) {
    bring_up_main_surface();
    return;
  }
  renderer.render_state(*outcome);
  const auto* error = outcome->find("error");
  // The state is rendered before this check, so the surface comes up with the error already
  // applied. A null error counts as none.
  if (error != nullptr && !error->is_null()) bring_up_main_surface();
}

}  // namespace ovrim::tray

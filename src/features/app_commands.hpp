#pragma once
// The settings window's three commands around per-application exceptions: pick_app (the picker,
// or the native open-file dialog when the picker fails), prepare_app_restart (is the added app
// running?) and finish_app_restart (restart it, or release what was prepared).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "features/app_picker.hpp"
#include "features/app_restart.hpp"
#include "shell/window_host.hpp"
#include "tray/dispatcher.hpp"

namespace ovrim::features {

struct AppCommandDeps {
  shell::WindowHost* host = nullptr;
  tray::HostCall host_call;
  // The run journal's "appRestart" record with the failure's word as its stage.
  std::function<void(std::string_view stage)> record_restart_failure;
  std::function<common::Result<std::optional<std::string>>(std::optional<std::uint64_t> owner,
                                                           bool russian)>
      run_picker;
  // The host's rule for what may be added (an error word), as the path to store.
  std::function<common::Result<std::string>(std::string_view path)> validate;
  // Whether the path names an existing folder.
  std::function<bool(std::string_view path)> is_folder;
  RestartSystem system;
  // Runs blocking work off the event loop; the default is a thread of its own.
  std::function<void(std::function<void()>)> run_blocking;
};

// The desktop's own parts: the system's picker, path rule, folder check and restart.
AppCommandDeps system_app_command_deps(shell::WindowHost* host, tray::HostCall host_call,
                                       tray::RuntimeRecords* records);

class AppCommands : public std::enable_shared_from_this<AppCommands> {
 public:
  explicit AppCommands(AppCommandDeps deps);

  void pick_app(const common::json::Value& args, shell::InvokeReply reply);
  void prepare_app_restart(const common::json::Value& args, shell::InvokeReply reply);
  void finish_app_restart(const common::json::Value& args, shell::InvokeReply reply);

  // Replaces the slot's content with the choice (`Selected`), or with `Idle` for none.
  void record_picked_app(std::optional<std::string> path);
  AppRestartSlot& slot() { return slot_; }

 private:
  // The body of prepare_app_restart, blocking: a result word or an error word.
  common::Result<std::string> app_restart_states(const std::vector<std::string>& added);
  void finish_pick(std::optional<std::string> path, const shell::InvokeReply& reply);
  void run_restart(SlotPrepared prepared, RestartCancel cancel, shell::InvokeReply reply);

  AppCommandDeps deps_;
  AppRestartSlot slot_;
};

// Puts the three commands into the dispatcher's feature map.
void register_app_commands(tray::DispatcherDeps& deps, std::shared_ptr<AppCommands> commands);

}  // namespace ovrim::features

#pragma once
// The page command dispatcher: the fifteen commands the pages of the three windows may send, each
// read with its argument kinds and refused to any caller that is not one of the program's own
// pages in one of its own windows.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "shell/window_host.hpp"
#include "tray/quit.hpp"
#include "tray/runtime_records.hpp"

namespace ovrim::tray {

// The answer to arguments that are missing or of the wrong kind; the command does not run.
inline constexpr std::string_view kInvalidArguments = "invalid_arguments";

// The caller check: one of the three labels, showing a page of `own_origin` (scheme, host and port
// compared whole and exactly).
bool is_trusted_caller(const shell::Caller& caller, std::string_view own_origin);

// A command carried out by another part of the app, after the dispatcher's checks.
using FeatureCommand = std::function<void(const shell::Caller& caller,
                                          const common::json::Value& args, shell::InvokeReply)>;

struct DispatcherDeps {
  shell::WindowHost* host = nullptr;
  RuntimeRecords* records = nullptr;
  QuitController* quit = nullptr;
  HostCall host_call;
  std::function<void(const common::json::Value&)> render_state;
  // Starts a task off the event-loop thread.
  std::function<void(std::function<void()>)> spawn;
  std::string support_chat_link;
  std::string website;
  // The window operations; each falls back to the host's plain show/hide when unset.
  std::function<void(std::string_view caller_label)> hide_main_surface;
  std::function<void()> show_main_window;
  std::function<void(std::string_view label)> open_window;
  std::function<void()> hide_main_window;
  std::function<void()> record_onboarding_result;
  std::function<void()> forget_welcome;
  // fit_window, save_diagnostics, agent_integration, pick_app, prepare_app_restart,
  // finish_app_restart: answered "unavailable" while absent.
  std::map<std::string, FeatureCommand, std::less<>> features;
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherDeps deps) : deps_(std::move(deps)) {}

  // False for a name that is not one of the fifteen: the window host answers it itself.
  bool invoke(const shell::Invocation& call, shell::InvokeReply reply);

  bool trusted(const shell::Caller& caller) const;

 private:
  void host_request(common::json::Value action, shell::InvokeReply reply);
  void track_analytics(common::json::Value action, shell::InvokeReply reply);
  void open_surface(const shell::Caller& caller, std::string_view label, shell::InvokeReply reply);
  void dismiss_onboarding(shell::InvokeReply reply);
  void quit_app(const shell::Caller& caller, shell::InvokeReply reply);

  DispatcherDeps deps_;
};

}  // namespace ovrim::tray

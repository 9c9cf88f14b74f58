#pragma once
// The one place where the shell reacts to the host's state: every snapshot, whichever task got
// it, passes through `render_state`. It journals a summary when that changed, keeps the account
// facts for the diagnostic report, and for a snapshot newer than every one accepted before brings
// the tray menu's texts, the tray icon and its tooltip, the update notifications, the onboarding
// and the visible pages up to date; a host that restarts or was uninstalled ends the program.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "shell/window_host.hpp"
#include "tray/quit.hpp"
#include "tray/runtime_records.hpp"
#include "tray/state_loop.hpp"

namespace ovrim::tray {

class Ui;
class TrayIcon;
class UpdateNotifier;

// The menu's text items, top to bottom.
inline constexpr std::array<std::string_view, 6> kMenuItemIds = {"status", "toggle",   "update",
                                                                 "open",   "settings", "quit"};
using MenuTexts = std::array<std::string, 6>;

// The tray menu as it is built: the six text items in English and the two separators.
std::vector<shell::TrayMenuItem> initial_tray_menu();
// The six texts a snapshot calls for, in its language.
MenuTexts menu_texts(const common::json::Value& state);

// The journal's summary of a state: phase and error word within the diagnostics vocabulary, and
// the wish to be connected.
struct StateSummary {
  std::string phase;
  std::string code;
  std::optional<bool> desired_connected;
  friend bool operator==(const StateSummary&, const StateSummary&) = default;
};
StateSummary summarize_state(const common::json::Value& state);

struct AccountContext {
  std::string username;
  std::string phase;
  std::string error;
  std::string setup_state;
};

struct RenderDeps {
  shell::WindowHost* host = nullptr;
  RuntimeRecords* records = nullptr;
  Ui* ui = nullptr;
  TrayIcon* tray_icon = nullptr;
  UpdateNotifier* notifier = nullptr;
  // Ends the program for a host that restarts or was uninstalled without an error.
  std::function<void()> end_program;
  // Opens the welcome window for a new user.
  std::function<void()> open_welcome;
};

class StateRenderer {
 public:
  explicit StateRenderer(RenderDeps deps) : deps_(std::move(deps)) {}

  // The tray exists: from now on snapshots are accepted.
  void register_tray() { tray_registered_.store(true); }
  bool tray_registered() const { return tray_registered_.load(); }

  // Runs on the caller's thread, which must not be the event-loop thread (it waits for that
  // thread): called there, it stops the program.
  void render_state(const common::json::Value& state);

  // Sends the last accepted snapshot to every page; nothing before the first.
  void emit_state();
  // emit_state, then an immediate new request of the state loop.
  void emit_state_and_refresh();

  const std::shared_ptr<RefreshSignal>& refresh() const { return refresh_; }
  bool active() const;
  bool update_available() const;
  std::uint64_t last_revision() const;
  std::optional<common::json::Value> latest() const;
  MenuTexts item_texts() const;
  std::optional<AccountContext> account_context() const;

 private:
  void journal_summary(const common::json::Value& state);
  // Steps of the tray under the revision lock; false for a snapshot that is not newer.
  bool accept(const common::json::Value& state, std::uint64_t revision);
  void set_item_text(std::size_t index, const std::string& text);
  void advance_onboarding(const common::json::Value& state);
  void emit_to_visible(const common::json::Value& state);

  RenderDeps deps_;
  std::atomic<bool> tray_registered_{false};
  std::shared_ptr<RefreshSignal> refresh_ = std::make_shared<RefreshSignal>();
  mutable std::mutex revision_mutex_;
  std::uint64_t last_revision_ = 0;
  mutable std::mutex latest_mutex_;
  std::optional<common::json::Value> latest_;
  mutable std::mutex menu_mutex_;
  MenuTexts item_texts_;
  mutable std::mutex active_mutex_;
  bool active_ = false;
  mutable std::mutex update_mutex_;
  bool update_available_ = false;
  mutable std::mutex summary_mutex_;
  std::optional<StateSummary> last_summary_;
  mutable std::mutex account_mutex_;
  std::optional<AccountContext> account_;
};

}  // namespace ovrim::tray

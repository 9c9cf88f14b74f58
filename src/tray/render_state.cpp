/*
 * Derives menu texts and a journal summary from a host snapshot and applies the snapshot to the
 * tray, the onboarding and the pages. Renderings may run on several threads: the revision lock
 * lets one snapshot at a time through `accept`, and each kept value has a mutex of its own. Locks
 * are taken in the order revision, then latest, active, update or menu. The revision and menu
 * locks stay held while the event loop sets a text, so the event-loop thread must not wait for
 * either.
 */
#include "tray/render_state.hpp"

#include <cstdio>
#include <cstdlib>

#include "diagnostics/record_tables.hpp"
#include "tray/state_fields.hpp"
#include "tray/tray_icon.hpp"
#include "tray/update_notes.hpp"
#include "tray/windows_ui.hpp"

namespace ovrim::tray {

namespace json = common::json;

// Entries with an empty id are the separators; the others have the ids of kMenuItemIds in the same
// order, by which later text changes find them. The renderer does not know these first texts, so
// the first accepted snapshot sets all six, even those that read the same.
std::vector<shell::TrayMenuItem> initial_tray_menu() {
  return {{"status", "Ovrim VPN", false},
          {"toggle", "Connect", true},
          {"update", "Check for updates", true},
          {"", "", true},
          {"open", "Open Ovrim VPN", true},
          {"settings", "Settings…", true},
          {"", "", true},
          {"quit", "Quit Ovrim VPN", true}};
}

// The index of a text is its item's place in kMenuItemIds. A phase other than "connecting" and
// "connected" reads as not connected and offers to connect.
MenuTexts menu_texts(const json::Value& state) {
  const bool ru = russian(state);
  const auto phase = tray_phase(state);
  MenuTexts t;
  if (phase == "connected") {
    t[0] = ru ? "Подключено" : "Connected";
  } else if (phase == "connecting") {
    t[0] = ru ? "Подключение…" : "Connecting…";
  } else {
    t[0] = ru ? "Не подключено" : "Not connected";
  }
  const bool on = phase == "connecting" || phase == "connected";
  t[1] = on ? (ru ? "Отключить" : "Disconnect") : (ru ? "Подключить" : "Connect");
  if (const auto v = offered_version(state)) {
    const std::string version(*v);
    // With 0.4.6 offered and ready the item reads "Restart to update (0.4.6)"; offered but not
    // ready, "Update to 0.4.6".
    if (offered_version_ready(state)) {
      t[2] = (ru ? "Перезапустить и обновить (" : "Restart to update (") + version + ")";
    } else {
      t[2] = (ru ? "Обновить до " : "Update to ") + version;
    }
  } else {
    t[2] = ru ? "Проверить обновления" : "Check for updates";
  }
  t[3] = ru ? "Открыть Ovrim VPN" : "Open Ovrim VPN";
  t[4] = ru ? "Настройки…" : "Settings…";
  t[5] = ru ? "Завершить Ovrim VPN" : "Quit Ovrim VPN";
  return t;
}

StateSummary summarize_state(const json::Value& state) {
  StateSummary s;
  const auto phase = string_member(state, "phase");
  // A word outside the vocabulary is replaced, so text made up by the host does not get into the
  // journal.
  s.phase = phase && diagnostics::is_token_word(*phase) ? std::string(*phase)
                                                        : std::string(diagnostics::kUnknownWord);
  const auto error = string_member(state, "error");
  // A missing error is "none" while a missing phase is the unknown word. An error that is not a
  // string, such as 5, counts as missing.
  if (!error) {
    s.code = "none";
  } else {
    s.code = diagnostics::is_token_word(*error) ? std::string(*error)
                                                : std::string(diagnostics::kUnknownWord);
  }
  // Only a real boolean counts; otherwise the field stays empty, which is distinct from false.
  if (const auto* d = state.find("desiredConnected"); d != nullptr && d->is_bool())
    s.desired_connected = d->as_bool();
  return s;
}

void StateRenderer::render_state(const json::Value& state) {
  if (deps_.host != nullptr && deps_.host->on_main_thread()) {
    // Rendering waits for the event-loop thread; on that thread it could wait for itself.
    std::fputs("render_state called on the event-loop thread\n", stderr);
    std::abort();
  }
  // The journal and the account facts come before the tray and revision checks, so they are kept
  // up even for a snapshot that goes no further.
  journal_summary(state);
  // Without a phase the earlier account facts stay; with one they are replaced as a whole, a
  // missing member becoming an empty string.
  if (const auto phase = string_member(state, "phase")) {
    auto text = [&](std::string_view key) {
      return std::string(string_member(state, key).value_or(""));
    };
    std::lock_guard lock(account_mutex_);
    account_ =
        AccountContext{text("username"), std::string(*phase), text("error"), text("setupState")};
  }
  // Returning before `accept` leaves the revision unused, so the same snapshot can still be
  // accepted once the tray is registered.
  if (!tray_registered()) return;
  const auto revision = count_member(state, "revision");
  if (!revision || !accept(state, *revision)) return;

  const auto phase = tray_phase(state);
  if (deps_.tray_icon != nullptr)
    deps_.tray_icon->update(state, phase, russian(state), menu_texts(state)[0]);
  if (deps_.notifier != nullptr) deps_.notifier->notify_update(state);
  advance_onboarding(state);
  emit_to_visible(state);
  const auto* error = state.find("error");
  const auto raw_phase = string_member(state, "phase");
  // Comes last, so the tray and the pages have the final state before the program ends. An error
  // of null counts like a missing one; "updateFailed" keeps the program running.
  if ((raw_phase == "restarting" || raw_phase == "uninstalled") &&
      (error == nullptr || error->is_null()) && deps_.end_program)
    deps_.end_program();
}

void StateRenderer::journal_summary(const json::Value& state) {
  const StateSummary summary = summarize_state(state);
  // Held until the record is offered: two threads with the same new summary give one record, and
  // records are offered in the order of the changes.
  std::lock_guard lock(summary_mutex_);
  if (last_summary_ == summary) return;
  // Remembered even when there is no queue, so that summary is not journaled later if it merely
  // repeats.
  last_summary_ = summary;
  if (deps_.records == nullptr || deps_.records->queue() == nullptr) return;
  auto* queue = deps_.records->queue();
  diagnostics::RuntimeEvent record;
  record.timestampMs = timestamp_ms(queue->clock());
  record.event = "stateChanged";
  record.phase = summary.phase;
  record.code = summary.code;
  record.desiredConnected = summary.desired_connected;
  (void)queue->offer(std::move(record));
}

bool StateRenderer::accept(const json::Value& state, std::uint64_t revision) {
  // Held to the end, menu texts included, so an older snapshot cannot write its texts over those
  // of a newer one.
  std::lock_guard revision_lock(revision_mutex_);
  // The count starts at 0, so revision 0 is refused and the first accepted one is at least 1.
  // After 7, both 6 and another 7 are refused.
  if (revision <= last_revision_) return false;
  last_revision_ = revision;
  {
    // Held for the assignment alone, so a reader of this value does not wait while the menu waits
    // for the event loop.
    std::lock_guard lock(latest_mutex_);
    latest_ = state;
  }
  const auto phase = tray_phase(state);
  {
    std::lock_guard lock(active_mutex_);
    active_ = phase == "connecting" || phase == "connected";
  }
  {
    std::lock_guard lock(update_mutex_);
    update_available_ = offered_version(state).has_value();
  }
  const MenuTexts texts = menu_texts(state);
  std::lock_guard menu_lock(menu_mutex_);
  for (std::size_t i = 0; i < texts.size(); ++i) set_item_text(i, texts[i]);
  return true;
}

// The menu lock is held.
void StateRenderer::set_item_text(std::size_t index, const std::string& text) {
  // Compares with the last text that was applied; an unchanged one costs no trip to the event
  // loop.
  if (item_texts_[index] == text) return;
  auto& host = *deps_.host;
  bool applied = false;
  // The lambda refers to locals of this call, so `run_on_main_thread` has to return only after
  // running it.
  host.run_on_main_thread(
      [&] { applied = static_cast<bool>(host.set_menu_item_text(kMenuItemIds[index], text)); });
  // A failed text is not remembered, so it differs again at the next accepted snapshot and is
  // retried.
  if (applied) item_texts_[index] = text;
}

void StateRenderer::advance_onboarding(const json::Value& state) {
  const auto phase = string_member(state, "phase");
  // A missing phase or "loading" says nothing yet about the user, so the onboarding stays as it
  // is.
  if (!phase || *phase == "loading" || deps_.ui == nullptr) return;
  const bool open = deps_.ui->advance_onboarding(*phase, is_true(state, "remoteUpdateRequired"),
                                                 is_true(state, "setupComplete"));
  if (open) {
    if (deps_.open_welcome) {
      deps_.open_welcome();
    } else {
      deps_.ui->open_window("welcome");
    }
  }
}

void StateRenderer::emit_to_visible(const json::Value& state) {
  auto& host = *deps_.host;
  std::optional<std::string> payload;
  for (std::string_view label : {"main", "settings", "welcome"}) {
    const auto w = host.window(label);
    if (!w || !w->visible) continue;
    // Serialized for the first visible window and reused for the others; with none visible, not at
    // all.
    if (!payload) payload = compact_text(state);
    host.emit("vpn-state", *payload);
  }
}

void StateRenderer::emit_state() {
  if (!tray_registered()) return;
  std::optional<json::Value> copy;
  {
    std::lock_guard lock(latest_mutex_);
    // Copied so that serializing and sending happen without the lock.
    copy = latest_;
  }
  if (!copy) return;
  deps_.host->emit("vpn-state", compact_text(*copy));
}

void StateRenderer::emit_state_and_refresh() {
  emit_state();
  if (tray_registered()) refresh_->wake();
}

bool StateRenderer::active() const {
  std::lock_guard lock(active_mutex_);
  return active_;
}

bool StateRenderer::update_available() const {
  std::lock_guard lock(update_mutex_);
  return update_available_;
}

// Waits for a running `accept`, which may itself wait for the event loop, so do not call it on the
// event-loop thread.
std::uint64_t StateRenderer::last_revision() const {
  std::lock_guard lock(revision_mutex_);
  return last_revision_;
}

std::optional<json::Value> StateRenderer::latest() const {
  std::lock_guard lock(latest_mutex_);
  return latest_;
}

// Has the same limit as `last_revision`: the menu lock is held while the event loop sets texts. An
// empty string is an item whose text has not been applied yet.
MenuTexts StateRenderer::item_texts() const {
  std::lock_guard lock(menu_mutex_);
  return item_texts_;
}

std::optional<AccountContext> StateRenderer::account_context() const {
  std::lock_guard lock(account_mutex_);
  return account_;
}

}  // namespace ovrim::tray

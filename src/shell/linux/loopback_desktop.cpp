// The tray, the dialogs and the desktop calls of the loopback shell: models that record what the
// shell asked for and answer as the tests tell them.
#include <algorithm>

#include "shell/linux/loopback_shell.hpp"
#include "shell/linux/loopback_state.hpp"

namespace ovrim::shell::loopback {

namespace {

common::Error no_tray() { return common::make_error("not_found", "no tray"); }

}  // namespace

common::Status LoopbackShell::create_tray(const TrayConfig& config) {
  std::lock_guard lock(mutex_);
  if (tray_.exists) return common::make_error("conflict", "tray exists");
  tray_.exists = true;
  tray_.config = config;
  return {};
}

common::Status LoopbackShell::set_tray_icon(std::string_view icon_key) {
  std::lock_guard lock(mutex_);
  if (!tray_.exists) return no_tray();
  tray_.config.icon_key = std::string(icon_key);
  return {};
}

common::Status LoopbackShell::set_tray_tooltip(std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  if (!tray_.exists) return no_tray();
  tray_.config.tooltip = std::string(tooltip);
  return {};
}

common::Status LoopbackShell::set_menu_item_text(std::string_view item_id, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!tray_.exists) return no_tray();
  for (auto& item : tray_.config.menu) {
    if (!item.id.empty() && item.id == item_id) {
      item.text = std::string(text);
      return {};
    }
  }
  return common::make_error("not_found", "no menu item");
}

std::optional<PhysicalRect> LoopbackShell::tray_rect() const {
  std::lock_guard lock(mutex_);
  if (!tray_.exists) return std::nullopt;
  return options_.tray_rect;
}

TraySnapshot LoopbackShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void LoopbackShell::click_tray(const TrayClick& click) {
  loop_.post([this, click] {
    if (handlers_.tray_event) handlers_.tray_event(click);
  });
}

void LoopbackShell::pick_menu_item(std::string_view item_id) {
  loop_.post([this, id = std::string(item_id)] {
    if (handlers_.menu_event) handlers_.menu_event(id);
  });
}

void LoopbackShell::save_file_dialog(const SaveDialogRequest& request,
                                     std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    records_->save_dialogs.push_back(request);
    if (!records_->save_answers.empty()) {
      answer = std::move(records_->save_answers.front());
      records_->save_answers.pop_front();
    }
  }
  // The dialog answers later, on the event loop, as a native one does.
  loop_.post(
      [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

void LoopbackShell::queue_save_dialog_answer(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  records_->save_answers.push_back(std::move(path));
}

std::vector<SaveDialogRequest> LoopbackShell::save_dialogs() const {
  std::lock_guard lock(mutex_);
  return records_->save_dialogs;
}

common::Status LoopbackShell::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  records_->opened_urls.emplace_back(url);
  return {};
}

std::vector<std::string> LoopbackShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return records_->opened_urls;
}

common::Status LoopbackShell::show_toast(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  records_->toasts.emplace_back(title, body);
  return {};
}

std::vector<std::pair<std::string, std::string>> LoopbackShell::toasts() const {
  std::lock_guard lock(mutex_);
  return records_->toasts;
}

void LoopbackShell::deliver_second_launch(SecondLaunch launch) {
  loop_.post([this, launch = std::move(launch)] {
    if (handlers_.second_launch) handlers_.second_launch(launch);
  });
}

void LoopbackShell::enable_test_controls(ControlRoutes routes) {
  std::lock_guard lock(mutex_);
  controls_ = std::move(routes);
}

}  // namespace ovrim::shell::loopback

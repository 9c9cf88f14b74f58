// The tray, the dialogs and the desktop calls of the loopback shell: models that record what the
// shell asked for and answer as the tests tell them.
#include <algorithm>

#include "shell/linux/loopback_shell.hpp"
#include "shell/linux/loopback_state.hpp"

namespace ovrim::shell::loopback {

namespace {

// Shared by the setters that need an existing tray, so a missing tray gives the same "not_found"
// from each of them.
common::Error no_tray() { return common::make_error("not_found", "no tray"); }

}  // namespace

common::Status LoopbackShell::create_tray(const TrayConfig& config) {
  std::lock_guard lock(mutex_);
  // One shell holds at most one tray. A second call gets "conflict" and leaves the first
  // configuration as it was.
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
    // An item with an empty id can't be addressed, even by an empty item_id, so the call ends in
    // "not_found" rather than changing the first unnamed item. With duplicate ids only the first
    // match is changed.
    if (!item.id.empty() && item.id == item_id) {
      item.text = std::string(text);
      return {};
    }
  }
  return common::make_error("not_found", "no menu item");
}

std::optional<PhysicalRect> LoopbackShell::tray_rect() const {
  std::lock_guard lock(mutex_);
  // The configured rectangle is reported only while a tray exists, so callers must handle nullopt
  // before create_tray.
  if (!tray_.exists) return std::nullopt;
  return options_.tray_rect;
}

TraySnapshot LoopbackShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void LoopbackShell::click_tray(const TrayClick& click) {
  // The click is posted rather than delivered here, so the handler runs as a loop task and not
  // inside the caller's stack. Nothing is reported back if no handler is set.
  loop_.post([this, click] {
    if (handlers_.tray_event) handlers_.tray_event(click);
  });
}

void LoopbackShell::pick_menu_item(std::string_view item_id) {
  // The id is copied into the task because the caller's view may be gone by the time the loop runs
  // it.
  loop_.post([this, id = std::string(item_id)] {
    if (handlers_.menu_event) handlers_.menu_event(id);
  });
}

namespace {

// Records the request and takes the next queued answer (none queued: dismissed).
template <class Request>
std::optional<std::string> take_dialog_answer(std::vector<Request>& requests,
                                              std::deque<std::optional<std::string>>& answers,
                                              const Request& request) {
  // The caller must hold mutex_, as both containers are shared with the queueing and reading
  // methods. The request is recorded even when no answer is waiting. Answers are used up in order:
  // with "/a" and then nullopt queued, the first dialog gets "/a", the second is dismissed by the
  // queued nullopt, and a third is dismissed because the queue is empty.
  requests.push_back(request);
  if (answers.empty()) return std::nullopt;
  auto answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}

}  // namespace

void LoopbackShell::save_file_dialog(const SaveDialogRequest& request,
                                     std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    // The answer is chosen now, under the lock, and not when done runs. One queued after this call
    // therefore goes to the next save dialog.
    std::lock_guard lock(mutex_);
    answer = take_dialog_answer(records_->save_dialogs, records_->save_answers, request);
  }
  answer_dialog_later(std::move(done), std::move(answer));
}

void LoopbackShell::open_file_dialog(const OpenDialogRequest& request,
                                     std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    answer = take_dialog_answer(records_->open_dialogs, records_->open_answers, request);
  }
  // Called after the lock is released, as the loop needs none of the recorded state to deliver the
  // answer.
  answer_dialog_later(std::move(done), std::move(answer));
}

// The dialog answers later, on the event loop, as a native one does.
void LoopbackShell::answer_dialog_later(std::function<void(std::optional<std::string>)> done,
                                        std::optional<std::string> answer) {
  // The lambda is mutable so that the captured answer can be moved into done, which a const
  // capture would not allow.
  loop_.post(
      [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

void LoopbackShell::queue_save_dialog_answer(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  // A nullopt here is a real entry: it dismisses one dialog and keeps the answers behind it for
  // later ones.
  records_->save_answers.push_back(std::move(path));
}

std::vector<SaveDialogRequest> LoopbackShell::save_dialogs() const {
  std::lock_guard lock(mutex_);
  return records_->save_dialogs;
}

void LoopbackShell::queue_open_dialog_answer(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  records_->open_answers.push_back(std::move(path));
}

std::vector<OpenDialogRequest> LoopbackShell::open_dialogs() const {
  std::lock_guard lock(mutex_);
  return records_->open_dialogs;
}

// Pages in a browser have no native window a dialog of another program could be owned by.
std::optional<std::uint64_t> LoopbackShell::native_window_handle(std::string_view) const {
  return std::nullopt;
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
  // Replaces the earlier routes as a whole. serve_control copies them under the same mutex, so a
  // request already past that copy finishes with the old ones, and an empty value makes the
  // control paths answer 404 again.
  controls_ = std::move(routes);
}

}  // namespace ovrim::shell::loopback

#pragma once
// Update notifications: each offered version is announced once when it is offered and once when
// it is ready to install, in English or Russian, through the window host's toast.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace ovrim::tray {

struct UpdateToast {
  std::string title;
  std::string body;
};

// The toast an offered version calls for, by kind and language.
UpdateToast ready_toast(std::string_view version, bool russian);
UpdateToast available_toast(std::string_view version, bool russian);

class UpdateNotifier {
 public:
  // `show` runs the toast without making its caller wait.
  explicit UpdateNotifier(std::function<void(UpdateToast)> show) : show_(std::move(show)) {}

  // For an accepted snapshot: announces its offered version when that is due.
  void notify_update(const common::json::Value& state);

 private:
  std::function<void(UpdateToast)> show_;
  std::mutex mutex_;
  std::optional<std::string> last_offered_;
  std::optional<std::string> last_ready_;
};

}  // namespace ovrim::tray

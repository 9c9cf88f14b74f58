/*
 * Turns a state snapshot into at most one toast. The version, its readiness and the language are
 * read first, then compared under a mutex with the versions last announced, and the text is built
 * for whichever kind is due. Those two remembered versions are what concurrent calls share.
 */
#include "tray/update_notes.hpp"

#include "tray/state_fields.hpp"
#include "tray/tray_icon.hpp"

namespace ovrim::tray {

UpdateToast ready_toast(std::string_view version, bool ru) {
  const std::string name(kProductName);
  const std::string v(version);
  if (ru) {
    return {"Обновление " + name + " " + v + " готово",
            "Нажмите «Перезапустить и обновить» в меню приложения или дождитесь автоперезапуска."};
  }
  return {name + " " + v + " is ready to install",
          "Choose Restart to update in the menu, or wait for automatic restart when idle."};
}

UpdateToast available_toast(std::string_view version, bool ru) {
  const std::string name(kProductName);
  const std::string v(version);
  if (ru) {
    return {"Доступно обновление " + name + " " + v,
            "Загружается в фоне. Установится автоматически при простое или при следующем запуске."};
  }
  return {name + " " + v + " is available",
          "Downloading in the background. It will install automatically when idle or on next "
          "restart."};
}

void UpdateNotifier::notify_update(const common::json::Value& state) {
  const auto offered = offered_version(state);
  if (!offered) return;
  const std::string v(*offered);
  const bool ready = offered_version_ready(state);
  const bool ru = russian(state);
  UpdateToast toast;
  {
    std::lock_guard lock(mutex_);
    if (ready) {
      if (last_ready_ == v) return;
      // Replaces an older offer too: if 0.4.6 was offered and 0.4.7 is first seen ready, a return
      // to 0.4.6 is announced again.
      last_offered_ = v;
      last_ready_ = v;
      toast = ready_toast(v, ru);
    } else {
      if (last_offered_ == v || last_ready_ == v) return;
      last_offered_ = v;
      toast = available_toast(v, ru);
    }
  }
  // Runs after the lock is released, so a callback that calls back into the notifier cannot
  // deadlock. The version is already recorded, so a racing call for it stays silent.
  show_(std::move(toast));
}

}  // namespace ovrim::tray

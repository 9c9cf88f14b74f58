/*
 * Turns a state snapshot into the tray picture's key and the tooltip text, and sends the window
 * host what has changed. TrayIcon::update drives it: icon_state names the picture, icon_key joins
 * that name with theme and scale, TrafficSampler::sample supplies the speed text, and tray_tooltip
 * builds the line. tray_icon_bytes goes the other way, from a key back to ICO bytes. The sampler
 * and the icon guard their own fields with separate mutexes, and update does nothing until
 * mark_created has run.
 */
#include "tray/tray_icon.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tray/state_fields.hpp"

namespace ovrim::tray {

namespace json = common::json;

namespace {

constexpr std::string_view kIconStates[] = {"off", "on", "on-update", "connecting", "attention"};

bool known_state(std::string_view s) {
  return std::find(std::begin(kIconStates), std::end(kIconStates), s) != std::end(kIconStates);
}

// Ties to even, whatever the C library's printf does.
std::string one_decimal(double v) {
  const double tenths = std::nearbyint(v * 10);
  // Clamping comes before the cast because converting a negative double to an unsigned type is
  // undefined. 1.25 gives 12.5 tenths, rounds to 12 and prints "1.2".
  const auto n = static_cast<std::uint64_t>(std::max(tenths, 0.0));
  return std::to_string(n / 10) + "." + std::to_string(n % 10);
}

}  // namespace

// The first match wins, so a required remote update shows "attention" even while connected.
std::string_view icon_state(const json::Value& state, std::string_view phase) {
  if (is_true(state, "remoteUpdateRequired")) return "attention";
  if (one_of(phase, {"setup", "access", "update"})) return "attention";
  if (one_of(phase, {"updating", "signingIn", "connecting", "restarting", "disconnecting"}))
    return "connecting";
  const auto* update = state.find("availableUpdate");
  // An object is enough for an offer, even an empty one; its version is not looked at here.
  const bool offered = update != nullptr && update->is_object();
  if (phase == "connected") return offered ? "on-update" : "on";
  if (phase == "disconnected") {
    const auto error = string_member(state, "error");
    // A cancelled attempt does not count as an error, but an offered update still asks for
    // attention.
    return (error && *error != "cancelled") || offered ? "attention" : "off";
  }
  return "off";
}

// Each limit belongs to the smaller size: 1.25 takes 20 pixels, 1.26 already 24.
int icon_size(double scale) {
  if (scale <= 1) return 16;
  if (scale <= 1.25) return 20;
  if (scale <= 1.5) return 24;
  return 32;
}

// The key carries the scale, not the pixel size, so 1.75 and 2 make different keys for the same
// 32-pixel picture.
std::string icon_key(std::string_view state, bool light_theme, double scale) {
  std::string key(state);
  key += light_theme ? "-true-" : "-false-";
  key += json::format_float(scale);
  return key;
}

// The pointer leads into the constant table, so it stays valid and must not be freed.
common::Result<const TrayIconImage*> tray_icon_image(std::string_view state, bool light_theme,
                                                     double scale) {
  if (!known_state(state)) state = "off";
  const int size = icon_size(scale);
  for (const auto& image : kTrayIconImages) {
    if (image.state == state && image.light_theme == light_theme && image.size == size)
      return &image;
  }
  return common::make_error("not_found");
}

// Splits from the right because a state may itself hold a dash: "on-update-false-1.25" gives
// "on-update", "false" and "1.25".
std::optional<std::span<const std::uint8_t>> tray_icon_bytes(std::string_view key) {
  const auto scale_at = key.rfind('-');
  // A dash at position 0 must stop here, since scale_at - 1 would wrap round and search the whole
  // key again.
  if (scale_at == std::string_view::npos || scale_at == 0) return std::nullopt;
  const auto theme_at = key.rfind('-', scale_at - 1);
  if (theme_at == std::string_view::npos) return std::nullopt;
  const auto state = key.substr(0, theme_at);
  const auto theme = key.substr(theme_at + 1, scale_at - theme_at - 1);
  const auto scale_text = key.substr(scale_at + 1);
  double scale = 0;
  const auto [end, ec] =
      std::from_chars(scale_text.data(), scale_text.data() + scale_text.size(), scale);
  if (ec != std::errc() || end != scale_text.data() + scale_text.size()) return std::nullopt;
  if (!known_state(state) || (theme != "true" && theme != "false")) return std::nullopt;
  const bool light = theme == "true";
  // Rebuilding the key refuses other spellings of the same number: "1.0" parses, but comes back as
  // "1".
  if (icon_key(state, light, scale) != key) return std::nullopt;
  const auto image = tray_icon_image(state, light, scale);
  if (!image) return std::nullopt;
  return (*image)->ico;
}

// The unit is chosen before rounding, so 1048575 prints as "1024.0 KB/s" and not as "1.0 MB/s".
std::string format_speed(double x) {
  if (x < 1024) return std::to_string(static_cast<std::int64_t>(std::nearbyint(x))) + " B/s";
  x /= 1024;
  if (x < 1024) return one_decimal(x) + " KB/s";
  x /= 1024;
  if (x < 1024) return one_decimal(x) + " MB/s";
  return one_decimal(x / 1024) + " GB/s";
}

std::optional<std::string> TrafficSampler::sample(const json::Value& state, std::string_view phase,
                                                  common::Clock::MonotonicTime now) {
  std::lock_guard lock(mutex_);
  if (phase != "connected" || !is_true(state, "statisticsAvailable")) {
    key_.reset();
    rates_.reset();
    return std::nullopt;
  }
  const auto revision = count_member(state, "revision");
  const auto received = count_member(state, "receivedBytes");
  const auto sent = count_member(state, "sentBytes");
  // Unreadable counters leave the stored sample alone, so the next good snapshot can still be
  // measured against it.
  if (!revision || !received || !sent) return std::nullopt;

  // A repeated revision is no new measurement; time_ stays put and the rates go on ageing.
  if (!key_ || revision_ != *revision) {
    const auto member = [&](std::string_view name) {
      const auto* v = state.find(name);
      return v == nullptr ? std::string("null") : compact_text(*v);
    };
    std::string key = member("deviceID") + ":" + member("connectedSince");
    if (!key_) {
      rates_.reset();
    } else {
      const double elapsed = now < time_ ? 0 : std::chrono::duration<double>(now - time_).count();
      const double limit = std::chrono::duration<double>(kSampleMaxAge).count();
      // Both samples must belong to one connection. A positive gap avoids dividing by zero, and
      // the counter checks keep the unsigned subtraction from wrapping. 1000 to 4072 bytes in 2 s
      // gives 1536 B/s.
      if (key == *key_ && elapsed > 0 && elapsed <= limit && *received >= received_ &&
          *sent >= sent_) {
        rates_ = Rates{static_cast<double>(*received - received_) / elapsed,
                       static_cast<double>(*sent - sent_) / elapsed};
      } else {
        rates_.reset();
      }
    }
    // The new sample becomes the baseline even when it gave no rate.
    key_ = std::move(key);
    time_ = now;
    revision_ = *revision;
    received_ = *received;
    sent_ = *sent;
  }
  // Checked after the sample is stored, so rates are at hand once the display is switched on.
  if (!is_true(state, "showTrafficSpeed")) return std::nullopt;
  const auto age = now < time_ ? std::chrono::nanoseconds(0) : now - time_;
  if (age <= kSampleMaxAge && rates_)
    return "↓ " + format_speed(rates_->first) + "  ↑ " + format_speed(rates_->second);
  return std::string("↓ —  ↑ —");
}

std::optional<TrafficSampler::Rates> TrafficSampler::rates() const {
  std::lock_guard lock(mutex_);
  return rates_;
}

std::string tray_tooltip(const json::Value& state, bool ru, std::string_view status,
                         const std::optional<std::string>& speed) {
  std::string text(kProductName);
  text += " — ";
  text += status;
  if (speed) text += " · " + *speed;
  if (const auto v = offered_version(state)) {
    text += " — ";
    const std::string version(*v);
    if (offered_version_ready(state)) {
      text += ru ? "Обновление " + version + " готово" : "Update " + version + " ready";
    } else {
      text += ru ? "Доступно обновление " + version : "Update " + version + " available";
    }
  }
  return text;
}

double primary_scale(const shell::WindowHost& host) {
  const auto index = host.monitor_at({0, 0});
  if (!index) return 1.0;
  const auto monitors = host.monitors();
  // Written as a negation so that a NaN scale also falls back to 1. The index is checked because
  // the monitor list comes from a separate call.
  if (*index >= monitors.size() || !(monitors[*index].scale > 0)) return 1.0;
  return monitors[*index].scale;
}

void TrayIcon::update(const json::Value& state, std::string_view phase, bool ru,
                      std::string_view status) {
  if (!created_.load()) return;
  auto& host = *deps_.host;
  const auto picture = icon_state(state, phase);
  const bool light = deps_.light_theme ? deps_.light_theme() : false;
  const double scale = primary_scale(host);
  const std::string key = icon_key(picture, light, scale);
  const auto speed = sampler_.sample(state, phase, deps_.clock->monotonic_now());
  const std::string tooltip = tray_tooltip(state, ru, status, speed);

  // Held while the host calls run on the main thread, so code there must not wait for this mutex
  // meanwhile.
  std::lock_guard lock(tray_mutex_);
  if (icon_key_ != key) {
    bool changed = false;
    if (tray_icon_image(picture, light, scale)) {
      // The lambda writes to a local that is read just below, so run_on_main_thread has to finish
      // it before returning.
      host.run_on_main_thread([&] { changed = static_cast<bool>(host.set_tray_icon(key)); });
    }
    // Stored after success alone; a refused picture is tried again at the next update.
    if (changed) icon_key_ = key;
  }
  if (tooltip_ != tooltip) {
    host.run_on_main_thread([&] { (void)host.set_tray_tooltip(tooltip); });
    tooltip_ = tooltip;
  }
}

std::optional<std::string> TrayIcon::icon_key_now() const {
  std::lock_guard lock(tray_mutex_);
  return icon_key_;
}

std::optional<std::string> TrayIcon::tooltip_now() const {
  std::lock_guard lock(tray_mutex_);
  return tooltip_;
}

}  // namespace ovrim::tray

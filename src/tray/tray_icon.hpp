#pragma once
// The tray icon's picture and tooltip: the icon state a host state snapshot calls for, the choice
// of built-in picture by theme and display scale, the traffic sampler behind the speed shown in
// the tooltip, and the tooltip's text in English or Russian.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/window_host.hpp"
#include "tray/tray_icon_table.hpp"

namespace ovrim::tray {

inline constexpr std::string_view kTrayIconId = "vpn";
inline constexpr std::string_view kProductName = "Ovrim VPN";

// "off", "on", "on-update", "connecting" or "attention".
std::string_view icon_state(const common::json::Value& state, std::string_view tray_phase);
// 16, 20, 24 or 32 pixels for a display scale.
int icon_size(double scale);
// state "-" theme flag ("true" for the light theme) "-" scale in its shortest decimal form.
std::string icon_key(std::string_view icon_state, bool light_theme, double scale);
// The picture for a state (any unknown text is "off"), theme and scale.
common::Result<const TrayIconImage*> tray_icon_image(std::string_view icon_state, bool light_theme,
                                                     double scale);
// The ICO bytes of the picture an icon key names; nullopt for a key this program never makes.
// The Windows host loads its tray icon from these.
std::optional<std::span<const std::uint8_t>> tray_icon_bytes(std::string_view key);

// Bytes per second as "512 B/s", "1.5 KB/s", "1.0 MB/s" or "… GB/s" (one decimal from KB/s on,
// ties to even).
std::string format_speed(double bytes_per_second);

// Rates older than this, or taken over a longer gap, are not shown.
inline constexpr std::chrono::seconds kSampleMaxAge{6};

// The byte-counter sample of the connection shown now.
class TrafficSampler {
 public:
  using Rates = std::pair<double, double>;  // receive, send; bytes per second

  // Takes the snapshot's sample (see the tray's rules) and answers the speed text, when the
  // tooltip is to show one.
  std::optional<std::string> sample(const common::json::Value& state, std::string_view tray_phase,
                                    common::Clock::MonotonicTime now);
  std::optional<Rates> rates() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Rates> rates_;
  std::optional<std::string> key_;
  common::Clock::MonotonicTime time_{};
  std::uint64_t revision_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
};

// "Ovrim VPN — " status, the speed after " · ", and the update note after " — ".
std::string tray_tooltip(const common::json::Value& state, bool russian, std::string_view status,
                         const std::optional<std::string>& speed);

struct TrayIconDeps {
  shell::WindowHost* host = nullptr;
  const common::Clock* clock = &common::SystemClock::instance();
  // The system's apps use the light theme.
  std::function<bool()> light_theme;
};

// The scale factor of the monitor of the point (0, 0); 1 when it cannot be read.
double primary_scale(const shell::WindowHost& host);

class TrayIcon {
 public:
  explicit TrayIcon(TrayIconDeps deps) : deps_(std::move(deps)) {}

  // The tray icon exists from now on.
  void mark_created() { created_.store(true); }
  // Brings the picture and the tooltip up to date for an accepted snapshot.
  void update(const common::json::Value& state, std::string_view tray_phase, bool russian,
              std::string_view status);

  std::optional<std::string> icon_key_now() const;
  std::optional<std::string> tooltip_now() const;
  const TrafficSampler& sampler() const { return sampler_; }

 private:
  TrayIconDeps deps_;
  std::atomic<bool> created_{false};
  TrafficSampler sampler_;
  mutable std::mutex tray_mutex_;
  std::optional<std::string> icon_key_;
  std::optional<std::string> tooltip_;
};

}  // namespace ovrim::tray

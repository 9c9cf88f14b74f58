/*
 * Computes window positions and sizes from plain numbers, with no state kept between calls.
 * Logical lengths are multiplied by a monitor's scale to reach physical pixels, and physical ones
 * divided by it to come back. The popover gets its monitor first, then a place centred on the icon
 * and clamped to that monitor's work area; other windows are fitted, recentred or pushed back
 * inside. When a window is too large for its area, the clamps favour the top left margin over the
 * bottom right one.
 */
#include "tray/window_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovrim::tray {

namespace {

// Raises high to low when the bounds cross, a case std::clamp does not allow. With v 500, low 12
// and high -100 the result is 12, so an oversized popover starts at the left margin.
double clamp_between(double v, double low, double high) {
  return std::min(std::max(v, low), std::max(high, low));
}

}  // namespace

bool is_windows10(std::uint32_t major, std::uint32_t build) {
  return major == 10 && build < kWindows11Build;
}

Area area_of(const shell::PhysicalRect& rect) {
  return {static_cast<double>(rect.position.x), static_cast<double>(rect.position.y),
          static_cast<double>(rect.size.width), static_cast<double>(rect.size.height)};
}

std::int32_t round_to_pixel(double value) {
  // Must come first: NaN fails both range comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // Both limits are exact as doubles, so the comparisons leave only values that the cast can
  // represent.
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  if (rounded <= kLow) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= kHigh) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::optional<std::size_t> monitor_for_point(std::span<const shell::Monitor> monitors, double x,
                                             double y) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Area r = area_of(monitors[i].rect);
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return i;
  }
  std::optional<std::size_t> best;
  double best_distance = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Area r = area_of(monitors[i].rect);
    // Clamping gives the rectangle's nearest point, so an axis on which the point lies within the
    // rectangle adds nothing. From (100, 1200) to a 1920 × 1080 monitor at the origin, dx is 0, dy
    // is 120 and the squared distance 14400.
    const double dx = x - std::clamp(x, r.x, r.x + r.width);
    const double dy = y - std::clamp(y, r.y, r.y + r.height);
    const double distance = dx * dx + dy * dy;
    if (!best || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

std::optional<shell::PhysicalPosition> popover_position(const PopoverPlacement& p) {
  const double base = p.windows10 ? 0 : kPopoverMargin;
  std::optional<shell::Monitor> monitor;
  double cx = 0;
  double cy = 0;
  if (p.anchor && !p.monitors.empty()) {
    const Area a = area_of(*p.anchor);
    cx = a.x + a.width / 2;
    cy = a.y + a.height / 2;
    // The list is not empty here, so the search returns an index and the dereference holds.
    monitor = p.monitors[*monitor_for_point(p.monitors, cx, cy)];
  } else {
    if (!p.primary) return std::nullopt;
    monitor = p.primary;
    if (p.anchor) {
      const Area a = area_of(*p.anchor);
      cx = a.x + a.width / 2;
      cy = a.y + a.height / 2;
    } else {
      // No icon to point at: the work area's bottom right corner, less the margin.
      const Area w = area_of(monitor->work_area);
      cx = w.x + w.width - base * monitor->scale;
      // The bottom edge lies in the lower half of the work area, so the test below takes the
      // bottom taskbar branch.
      cy = w.y + w.height;
    }
  }
  const double s = monitor->scale;
  const double m = base * s;
  const Area w = area_of(monitor->work_area);
  const double wp = p.width * s;
  const double hp = p.height * s;
  const double left = w.x + m;
  const double right = w.x + w.width - wp - m;
  // For an icon centred at 2420 on a 2560-wide area at scale 1.5, a 380-wide popover measures 570
  // and the margin 18. Centring gives 2135, the right limit is 1972, and x becomes 1972.
  const double x = clamp_between(cx - wp / 2, left, right);
  double y = 0;
  // The taskbar's side is inferred from the half of the work area that the icon's centre falls in.
  if (cy >= w.y + w.height / 2) {
    y = std::max(w.y + w.height - hp - m, w.y + m);  // above a bottom taskbar
  } else {
    y = w.y + m;  // below a top taskbar
  }
  return shell::PhysicalPosition{round_to_pixel(x), round_to_pixel(y)};
}

std::optional<shell::PhysicalPosition> position_in_work_area(shell::PhysicalPosition position,
                                                             shell::PhysicalSize outer,
                                                             double scale,
                                                             const shell::PhysicalRect& work_area) {
  // The margin is rounded to whole pixels first, and the sums run in 64 bits so that adding 32-bit
  // positions and sizes cannot overflow.
  const std::int64_t m = round_to_pixel(kWorkAreaMargin * scale);
  const std::int64_t wx = work_area.position.x;
  const std::int64_t wy = work_area.position.y;
  const std::int64_t left = wx + m;
  // Keeps right from falling below left, as std::clamp requires. A 2400-wide window in a 1920-wide
  // area gives -492, raised to the left margin of 12.
  const std::int64_t right = std::max<std::int64_t>(
      wx + std::int64_t{work_area.size.width} - m - std::int64_t{outer.width}, left);
  const std::int64_t top = wy + m;
  const std::int64_t bottom = std::max<std::int64_t>(
      wy + std::int64_t{work_area.size.height} - m - std::int64_t{outer.height}, top);
  const std::int64_t x = std::clamp<std::int64_t>(position.x, left, right);
  const std::int64_t y = std::clamp<std::int64_t>(position.y, top, bottom);
  if (x == position.x && y == position.y) return std::nullopt;
  return shell::PhysicalPosition{round_to_pixel(static_cast<double>(x)),
                                 round_to_pixel(static_cast<double>(y))};
}

FitResult fit_size(const FitInput& in) {
  FitResult out;
  const bool gutter_role =
      in.role == FitRole::kMain || (in.role == FitRole::kWelcome && in.compact);
  out.gutter = in.windows10 && gutter_role ? kGutter : 0;
  const double u2 = 2 * out.gutter;
  const double s = in.scale;
  const double current_width = in.inner.width / s;
  const double current_height = in.inner.height / s;
  switch (in.role) {
    case FitRole::kMain:
      // Without a configured width the window keeps its current one, with no gutter added.
      out.width = in.main_width ? *in.main_width + u2 : current_width;
      break;
    case FitRole::kWelcome:
      out.width =
          in.compact ? kCompactWelcomeWidth + u2 : in.welcome_width.value_or(kDefaultWelcomeWidth);
      break;
    case FitRole::kSettings:
      out.width = current_width;
      break;
  }
  const double greatest = kFitGreatestHeight + u2;
  // The gutter counts towards the reserve. For a 700-pixel area at scale 1.75 without a frame, the
  // height is 400 logical: less 24 it is 376, but with a gutter of 16 on each side nothing more is
  // taken off. Without a work area the limit equals the greatest height and has no effect.
  const double available = in.work_area ? (in.work_area->size.height - in.frame_height) / s -
                                              std::max(kFitReserve - u2, 0.0)
                                        : greatest;
  const double wanted = std::ceil(std::clamp(in.requested_height, kFitLeastHeight, greatest));
  // The area's limit is applied last, so it can push the height below kFitLeastHeight; the floor
  // of 1 keeps it positive.
  out.height = std::min(wanted, std::max(std::floor(available), 1.0));
  // The tolerance absorbs pixel rounding: 376 physical pixels at scale 1.25 are 300.8 logical,
  // close enough to a wanted 301.
  out.resize =
      std::fabs(current_height - out.height) >= 1 || std::fabs(current_width - out.width) >= 1;
  return out;
}

shell::PhysicalPosition recentred_position(shell::PhysicalPosition old_position,
                                           shell::PhysicalSize old_outer, double width,
                                           double height, double scale, double frame_height,
                                           const std::optional<shell::PhysicalRect>& work_area) {
  const std::int64_t nw = round_to_pixel(width * scale);
  const std::int64_t nh = round_to_pixel(height * scale);
  const std::int64_t f = static_cast<std::int64_t>(frame_height);
  // Half the size difference moves the corner so that the centre stays put: going from 480 to 340
  // wide at x 700 gives 770. A growing window gets a negative offset.
  std::int64_t x = old_position.x + (std::int64_t{old_outer.width} - nw) / 2;
  std::int64_t y = old_position.y + (std::int64_t{old_outer.height} - (f + nh)) / 2;
  if (work_area) {
    const std::int64_t m = round_to_pixel(kWorkAreaMargin * scale);
    const std::int64_t wx = work_area->position.x;
    const std::int64_t wy = work_area->position.y;
    const std::int64_t left = wx + m;
    const std::int64_t top = wy + m;
    // The inner max keeps the bounds in order when the new size exceeds the work area.
    x = std::clamp(x, left, std::max(wx + std::int64_t{work_area->size.width} - nw - m, left));
    y = std::clamp(y, top, std::max(wy + std::int64_t{work_area->size.height} - (f + nh) - m, top));
  }
  return {round_to_pixel(static_cast<double>(x)), round_to_pixel(static_cast<double>(y))};
}

}  // namespace ovrim::tray

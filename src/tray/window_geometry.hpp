#pragma once
// The arithmetic of window placement and fitting, on the window model's own numbers: physical
// pixels for positions, sizes, monitors and work areas, logical pixels for what the pages ask
// for, and each monitor's scale factor between them. No window is touched here; the window
// operations read the model, ask these functions and apply the answer.

#include <cstdint>
#include <optional>
#include <span>

#include "shell/window_host.hpp"

namespace ovrim::tray {

// Windows 10 is major version 10 with a build below this one.
inline constexpr std::uint32_t kWindows11Build = 22000;
bool is_windows10(std::uint32_t major, std::uint32_t build);

// The popover's margin from its work area's edges, logical pixels (none on Windows 10).
inline constexpr double kPopoverMargin = 12;
// The margin every other window keeps inside its work area, logical pixels.
inline constexpr double kWorkAreaMargin = 12;

// A rectangle with fractional edges, physical pixels.
struct Area {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
Area area_of(const shell::PhysicalRect& rect);

// Rounds to the nearest integer, halves away from zero, and clamps into the signed 32-bit range;
// a value that is not a number becomes 0.
std::int32_t round_to_pixel(double value);

// The monitor whose full rectangle holds the point (left and top edges included, right and bottom
// excluded), first in enumeration order; else the one nearest to it by squared distance, the
// earlier winning a tie. Nullopt only for an empty list.
std::optional<std::size_t> monitor_for_point(std::span<const shell::Monitor> monitors, double x,
                                             double y);

struct PopoverPlacement {
  // The tray icon's rectangle (physical pixels), if any is known.
  std::optional<shell::PhysicalRect> anchor;
  std::span<const shell::Monitor> monitors;
  // The monitor of the point (0, 0), when it can be read.
  std::optional<shell::Monitor> primary;
  bool windows10 = false;
  // The popover's logical size.
  double width = 0;
  double height = 0;
};

// Where the main popover's outer top-left corner goes, physical pixels: beside the tray icon,
// above a bottom taskbar or below a top one, inside the work area of the icon's monitor. Nullopt
// when no monitor can be read.
std::optional<shell::PhysicalPosition> popover_position(const PopoverPlacement& p);

// The position that brings a window back inside its work area less a margin of 12 logical pixels
// at `scale`; nullopt when it is inside already.
std::optional<shell::PhysicalPosition> position_in_work_area(shell::PhysicalPosition position,
                                                             shell::PhysicalSize outer,
                                                             double scale,
                                                             const shell::PhysicalRect& work_area);

// --- fitting a window to its page's content ---

inline constexpr double kFitLeastHeight = 160;
inline constexpr double kFitGreatestHeight = 760;
inline constexpr double kCompactWelcomeWidth = 340;
inline constexpr double kDefaultWelcomeWidth = 480;
inline constexpr double kFitReserve = 24;
// The transparent gutter around the card on Windows 10, logical pixels.
inline constexpr double kGutter = 16;

enum class FitRole { kMain, kWelcome, kSettings };

struct FitInput {
  FitRole role = FitRole::kMain;
  double requested_height = 0;  // logical, finite
  bool windows10 = false;
  bool compact = false;  // the welcome window shows the onboarding's final card
  double scale = 1;
  shell::PhysicalSize inner;
  // The frame's height (title bar and borders), physical pixels.
  double frame_height = 0;
  std::optional<shell::PhysicalRect> work_area;
  // The built-in widths of "main" and "welcome", when the configurations have them.
  std::optional<double> main_width;
  std::optional<double> welcome_width;
};

struct FitResult {
  double gutter = 0;
  double width = 0;   // logical
  double height = 0;  // logical
  // The window differs from that size by a logical pixel or more in either direction.
  bool resize = false;
};

FitResult fit_size(const FitInput& in);

// The welcome window's new outer position around its old centre once it measures width × height
// logical pixels; kept inside the work area less the margin when there is one.
shell::PhysicalPosition recentred_position(shell::PhysicalPosition old_position,
                                           shell::PhysicalSize old_outer, double width,
                                           double height, double scale, double frame_height,
                                           const std::optional<shell::PhysicalRect>& work_area);

}  // namespace ovrim::tray

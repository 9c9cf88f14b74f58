#include "tray/window_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ovrim::tray {
namespace {

using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalRect;

Monitor monitor(PhysicalRect rect, PhysicalRect work, double scale) {
  return Monitor{"m", rect, work, scale};
}

struct PopoverCase {
  const char* name;
  std::vector<Monitor> monitors;
  std::optional<PhysicalRect> anchor;
  bool windows10;
  PhysicalPosition expected;
};

// A 2560 × 1440 monitor whose taskbar takes the bottom 60 physical pixels, at a given scale.
std::vector<Monitor> bottom_taskbar(double scale) {
  return {monitor({{0, 0}, {2560, 1440}}, {{0, 0}, {2560, 1380}}, scale)};
}
// A 1920 × 1080 monitor whose taskbar takes the top 40 physical pixels.
std::vector<Monitor> top_taskbar(double scale) {
  return {monitor({{0, 0}, {1920, 1080}}, {{0, 40}, {1920, 1040}}, scale)};
}
// Two monitors side by side, the right one at scale 1.5 with a 48-pixel bottom taskbar.
std::vector<Monitor> two_monitors() {
  return {monitor({{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0),
          monitor({{1920, 0}, {2560, 1440}}, {{1920, 0}, {2560, 1392}}, 1.5)};
}

const PhysicalRect kIconNearRight{{2400, 1390}, {40, 50}};  // centre (2420, 1415)
const PhysicalRect kIconMiddle{{1000, 1390}, {40, 50}};     // centre (1020, 1415)
const PhysicalRect kIconTop{{1700, 0}, {30, 40}};           // centre (1715, 20)

TEST(PopoverPosition, TableOverScalesVersionsTaskbarsAndMonitors) {
  const std::vector<PopoverCase> cases = {
      // Icon near the right edge, bottom taskbar: kept inside by the margin on Windows 11,
      // touching the work area's right and bottom edges on Windows 10.
      {"s1-win11", bottom_taskbar(1), kIconNearRight, false, {2168, 928}},
      {"s1-win10", bottom_taskbar(1), kIconNearRight, true, {2180, 940}},
      {"s1.25-win11", bottom_taskbar(1.25), kIconNearRight, false, {2070, 815}},
      {"s1.25-win10", bottom_taskbar(1.25), kIconNearRight, true, {2085, 830}},
      {"s1.5-win11", bottom_taskbar(1.5), kIconNearRight, false, {1972, 702}},
      {"s1.5-win10", bottom_taskbar(1.5), kIconNearRight, true, {1990, 720}},
      {"s1.75-win11", bottom_taskbar(1.75), kIconNearRight, false, {1874, 589}},
      {"s1.75-win10", bottom_taskbar(1.75), kIconNearRight, true, {1895, 610}},
      // Centred on the icon; 1020 − 475 / 2 = 782.5 rounds away from zero.
      {"centred-s1.5", bottom_taskbar(1.5), kIconMiddle, false, {735, 702}},
      {"centred-s1.25-half", bottom_taskbar(1.25), kIconMiddle, false, {783, 815}},
      // A taskbar at the top: the popover hangs below it, by the margin.
      {"top-s1-win11", top_taskbar(1), kIconTop, false, {1525, 52}},
      {"top-s1.75-win11", top_taskbar(1.75), kIconTop, false, {1234, 61}},
      {"top-s1.75-win10", top_taskbar(1.75), kIconTop, true, {1255, 40}},
      // The icon's monitor among several, by its own scale and work area.
      {"second-monitor", two_monitors(), PhysicalRect{{4300, 1400}, {30, 40}}, false, {3892, 714}},
      // A centre on the shared edge belongs to the right monitor (left edges are inside).
      {"shared-edge", two_monitors(), PhysicalRect{{1905, 1400}, {30, 40}}, false, {1938, 714}},
      // Outside every monitor: the nearest one.
      {"nearest-right", two_monitors(), PhysicalRect{{4985, 1400}, {30, 40}}, false, {3892, 714}},
      {"nearest-left", two_monitors(), PhysicalRect{{-130, 480}, {60, 40}}, false, {12, 12}},
      // Equally near two monitors across a gap: the earlier one.
      {"tie-earlier",
       {monitor({{0, 0}, {1000, 1000}}, {{0, 0}, {1000, 960}}, 1.0),
        monitor({{1200, 0}, {1000, 1000}}, {{1200, 0}, {1000, 960}}, 2.0)},
       PhysicalRect{{1090, 490}, {20, 20}},
       false,
       {608, 508}},
  };
  for (const auto& c : cases) {
    PopoverPlacement p;
    p.anchor = c.anchor;
    p.monitors = c.monitors;
    p.primary = c.monitors.front();
    p.windows10 = c.windows10;
    p.width = 380;
    p.height = 440;
    const auto position = popover_position(p);
    ASSERT_TRUE(position) << c.name;
    EXPECT_EQ(*position, c.expected) << c.name;
  }
}

TEST(PopoverPosition, Windows11AtScaleOneAndAHalfKeepsEighteenPixelsInside) {
  PopoverPlacement p;
  const auto monitors = bottom_taskbar(1.5);
  p.monitors = monitors;
  p.width = 380;
  p.height = 440;
  for (const PhysicalRect icon : {PhysicalRect{{0, 1390}, {10, 50}}, kIconNearRight}) {
    p.anchor = icon;
    const auto position = popover_position(p);
    ASSERT_TRUE(position);
    EXPECT_GE(position->x, 18);
    EXPECT_LE(position->x + 570, 2560 - 18);
    EXPECT_EQ(position->y + 660, 1380 - 18);
  }
}

TEST(PopoverPosition, WithoutAnIconTheCornerOfThePrimaryWorkArea) {
  const auto monitors = top_taskbar(1);
  PopoverPlacement p;
  p.primary = monitors.front();
  p.width = 380;
  p.height = 440;
  // The anchor is the work area's right edge less the margin, at its bottom edge.
  EXPECT_EQ(popover_position(p), (PhysicalPosition{1528, 1080 - 440 - 12}));
  // An icon but no enumerated monitor: the primary monitor's work area all the same.
  p.anchor = kIconTop;
  EXPECT_EQ(popover_position(p), (PhysicalPosition{1525, 52}));
  // Nothing readable: nothing is done.
  p.primary.reset();
  EXPECT_FALSE(popover_position(p));
}

TEST(RoundToPixel, HalvesAwayFromZeroAndTheSigned32BitRange) {
  EXPECT_EQ(round_to_pixel(782.5), 783);
  EXPECT_EQ(round_to_pixel(-782.5), -783);
  EXPECT_EQ(round_to_pixel(782.49), 782);
  EXPECT_EQ(round_to_pixel(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_to_pixel(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(round_to_pixel(std::nan("")), 0);
}

TEST(MonitorForPoint, ContainmentFirstThenNearest) {
  const auto monitors = two_monitors();
  EXPECT_EQ(monitor_for_point(monitors, 0, 0), 0u);
  EXPECT_EQ(monitor_for_point(monitors, 1919.5, 10), 0u);
  EXPECT_EQ(monitor_for_point(monitors, 1920, 10), 1u);
  EXPECT_EQ(monitor_for_point(monitors, 100, 1200), 0u);  // below the first, nearest to it
  EXPECT_EQ(monitor_for_point(monitors, 3000, 1500), 1u);
  EXPECT_FALSE(monitor_for_point({}, 0, 0));
}

struct KeepCase {
  double scale;
  PhysicalPosition position;
  shell::PhysicalSize outer;
  std::optional<PhysicalPosition> expected;
};

TEST(PositionInWorkArea, MovesBackInsideByTheScaledMargin) {
  const PhysicalRect work{{0, 40}, {1920, 1000}};
  const std::vector<KeepCase> cases = {
      {1.0, {100, 100}, {720, 420}, std::nullopt},
      {1.0, {-50, 900}, {720, 420}, PhysicalPosition{12, 1040 - 12 - 420}},
      {1.25, {1500, 10}, {900, 525}, PhysicalPosition{1920 - 15 - 900, 55}},
      {1.5, {-50, 900}, {1080, 630}, PhysicalPosition{18, 1040 - 18 - 630}},
      {1.75, {5000, 5000}, {1260, 735}, PhysicalPosition{1920 - 21 - 1260, 1040 - 21 - 735}},
      // Wider and taller than the work area: its top left corner goes to the margin.
      {1.0, {300, 300}, {2400, 1200}, PhysicalPosition{12, 52}},
      // Exactly at the margin: inside.
      {1.5, {18, 58}, {100, 100}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(position_in_work_area(c.position, c.outer, c.scale, work), c.expected)
        << c.scale << " " << c.position.x << "," << c.position.y;
  }
}

struct FitCase {
  const char* name;
  FitInput in;
  double width;
  double height;
  bool resize;
};

FitInput fit(FitRole role, double requested, double scale, shell::PhysicalSize inner,
             std::optional<PhysicalRect> work, bool windows10 = false, bool compact = false,
             double frame = 0) {
  FitInput in;
  in.role = role;
  in.requested_height = requested;
  in.scale = scale;
  in.inner = inner;
  in.work_area = work;
  in.windows10 = windows10;
  in.compact = compact;
  in.frame_height = frame;
  in.main_width = 380;
  in.welcome_width = 480;
  return in;
}

TEST(FitSize, TableOverScalesVersionsAndWorkAreas) {
  const PhysicalRect tall{{0, 0}, {2560, 1440}};
  const PhysicalRect area1040{{0, 0}, {1920, 1040}};
  const PhysicalRect low{{0, 0}, {1920, 700}};
  const std::vector<FitCase> cases = {
      {"least-height", fit(FitRole::kMain, 100, 1, {380, 440}, tall), 380, 160, true},
      {"greatest-height", fit(FitRole::kMain, 2000, 1, {380, 440}, tall), 380, 760, true},
      {"rounded-up", fit(FitRole::kMain, 300.2, 1, {380, 440}, tall), 380, 301, true},
      {"win10-main", fit(FitRole::kMain, 2000, 1, {380, 440}, tall, true), 412, 792, true},
      // The work area's limit: its height over the scale, less the reserve of 24.
      {"area-s1", fit(FitRole::kMain, 2000, 1, {380, 440}, area1040), 380, 760, true},
      {"area-s1.25", fit(FitRole::kMain, 2000, 1.25, {475, 550}, area1040), 380, 760, true},
      {"area-s1.5", fit(FitRole::kMain, 2000, 1.5, {570, 660}, area1040), 380, 669, true},
      {"area-s1.75", fit(FitRole::kMain, 2000, 1.75, {665, 770}, area1040), 380, 570, true},
      {"low-s1.75", fit(FitRole::kMain, 2000, 1.75, {665, 770}, low), 380, 376, true},
      // Windows 10's gutter takes the reserve away for the main window.
      {"low-s1.75-win10", fit(FitRole::kMain, 2000, 1.75, {721, 770}, low, true), 412, 400, true},
      // The frame's height comes off the work area before the scale.
      {"welcome-frame", fit(FitRole::kWelcome, 2000, 1, {480, 560}, low, false, false, 32), 480,
       644, true},
      {"no-monitor", fit(FitRole::kWelcome, 2000, 1.5, {720, 840}, std::nullopt), 480, 760, true},
      {"no-monitor-win10-compact",
       fit(FitRole::kWelcome, 2000, 1, {480, 560}, std::nullopt, true, true), 372, 792, true},
      {"compact-win11", fit(FitRole::kWelcome, 300, 1, {480, 560}, tall, false, true), 340, 300,
       true},
      // Less than a logical pixel away in both directions: left as it is.
      {"unchanged-main", fit(FitRole::kMain, 439.5, 1, {380, 440}, tall), 380, 440, false},
      {"unchanged-settings-s1.25", fit(FitRole::kSettings, 420, 1.25, {900, 525}, area1040), 720,
       420, false},
      {"settings-keeps-width", fit(FitRole::kSettings, 500, 1.5, {1080, 630}, area1040), 720, 500,
       true},
      // A work area lower than the reserve still gives a height of one pixel.
      {"tiny-area", fit(FitRole::kMain, 500, 1, {380, 440}, PhysicalRect{{0, 0}, {800, 10}}), 380,
       1, true},
  };
  for (const auto& c : cases) {
    const FitResult r = fit_size(c.in);
    EXPECT_DOUBLE_EQ(r.width, c.width) << c.name;
    EXPECT_DOUBLE_EQ(r.height, c.height) << c.name;
    EXPECT_EQ(r.resize, c.resize) << c.name;
  }
}

TEST(RecentredPosition, AroundTheOldCentreInsideTheWorkArea) {
  // A 480 × 560 window with a 32-pixel frame at (700, 200), becoming 340 × 300 frameless.
  EXPECT_EQ(recentred_position({700, 200}, {480, 592}, 340, 300, 1, 0,
                               PhysicalRect{{0, 0}, {1920, 1040}}),
            (PhysicalPosition{770, 346}));
  // At scale 1.5 the new size is 510 × 450 physical pixels; halves truncate toward zero.
  EXPECT_EQ(recentred_position({701, 201}, {721, 841}, 340, 300, 1.5, 0, std::nullopt),
            (PhysicalPosition{701 + 105, 201 + 195}));
  // Pushed back inside by the margin.
  EXPECT_EQ(recentred_position({-400, -400}, {480, 592}, 340, 300, 1.25, 40,
                               PhysicalRect{{0, 0}, {1920, 1040}}),
            (PhysicalPosition{15, 15}));
}

}  // namespace
}  // namespace ovrim::tray

/*
 * Checks the desktop parser with one document that uses every top-level member and with a list of
 * documents that each break a rule. The first also leaves out optional members, to pin the values
 * that take their place.
 */
#include "shell/linux/loopback_config.hpp"

#include <gtest/gtest.h>

namespace ovrim::shell::loopback {
namespace {

TEST(DesktopConfig, ReadsMonitorsTrayAndWindows) {
  // The left monitor has a negative x and no work area; the main one has both a work area and a
  // fractional scale.
  const auto c = parse_desktop_config(R"({
    "frame": "gutter",
    "monitors": [{"name": "left", "rect": [-1920, 0, 1920, 1080], "scale": 1},
                 {"name": "main", "rect": [0, 0, 2880, 1800], "work_area": [0, 0, 2880, 1728], "scale": 1.5}],
    "tray_rect": [2700, 1740, 36, 48],
    "windows": [{"label": "main", "width": 380, "height": 440.5, "visible": true},
                {"label": "settings", "page": "/settings.html", "title": "Settings"}]})");
  ASSERT_TRUE(c.ok()) << c.error().detail;
  EXPECT_EQ(c->options.frame_kind, "gutter");
  ASSERT_EQ(c->options.monitors.size(), 2U);
  // The second rectangle is the work area, copied from the monitor's own because none was given.
  EXPECT_EQ(c->options.monitors[0],
            (Monitor{"left", {{-1920, 0}, {1920, 1080}}, {{-1920, 0}, {1920, 1080}}, 1.0}));
  EXPECT_EQ(c->options.monitors[1].work_area, (PhysicalRect{{0, 0}, {2880, 1728}}));
  EXPECT_EQ(c->options.monitors[1].scale, 1.5);
  EXPECT_EQ(c->options.tray_rect, (PhysicalRect{{2700, 1740}, {36, 48}}));
  ASSERT_EQ(c->windows.size(), 2U);
  // Window sizes are logical and may be fractional, unlike the physical rectangles.
  EXPECT_EQ(c->windows[0].size, (LogicalSize{380, 440.5}));
  EXPECT_TRUE(c->windows[0].visible);
  // This window names no page, so the default shows.
  EXPECT_EQ(c->windows[0].page, "/index.html");
  EXPECT_EQ(c->windows[1].page, "/settings.html");
  EXPECT_FALSE(c->windows[1].visible);
}

TEST(DesktopConfig, RefusesWhatItCannotModel) {
  // The near misses matter most: a width of 0 is one below the smallest size, and 2147483648 is
  // one above the largest 32-bit coordinate.
  for (const char* text : {
           "[]",
           R"({"frame":"round"})",
           R"({"monitors":[]})",
           R"({"monitors":[{"rect":[0,0,0,10]}]})",
           R"({"monitors":[{"rect":[0,0,10.5,10]}]})",
           R"({"monitors":[{"rect":[0,0,10]}]})",
           R"({"monitors":[{"rect":[0,0,10,10],"scale":0}]})",
           R"({"monitors":[{"rect":[2147483648,0,10,10]}]})",
           R"({"tray_rect":"here"})",
           R"({"windows":[{"page":"/index.html"}]})",
           R"({"windows":[{"label":"main","page":"index.html"}]})",
           R"({"windows":[{"label":"main","width":-1}]})",
           R"({"windows":[{"label":"main","colour":"red"}]})",
           R"({"extra":1})",
       }) {
    EXPECT_EQ(parse_desktop_config(text).code(), "invalidConfiguration") << text;
  }
}

}  // namespace
}  // namespace ovrim::shell::loopback

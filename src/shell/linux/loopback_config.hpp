#pragma once
// The desktop the loopback shell models, read from a JSON document, so a run can play any monitor
// layout, tray position and set of windows:
//
//   {"frame":"gutter"|"os",
//    "monitors":[{"name":"a","rect":[x,y,w,h],"work_area":[x,y,w,h],"scale":1.5}, ...],
//    "tray_rect":[x,y,w,h],
//    "windows":[{"label":"main","page":"/index.html","title":"","width":400,"height":600,
//                "visible":true}, ...]}
//
// Every member is optional; what is given must have exactly this shape. Rectangles are physical
// pixels; window sizes logical pixels.

#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/linux/loopback_shell.hpp"

namespace ovrim::shell::loopback {

struct DesktopConfig {
  LoopbackOptions options;  // frame kind, monitors and tray rectangle
  std::vector<WindowConfig> windows;
};

// Fails with "invalidConfiguration" (the detail names the member) for anything else.
common::Result<DesktopConfig> parse_desktop_config(std::string_view json);

}  // namespace ovrim::shell::loopback

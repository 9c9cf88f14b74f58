#pragma once
// The script the loopback shell runs in every page before the page's own scripts: the frame-kind
// line the pages read, and the page bridge (window.__OVRIM_SHELL__) that carries page commands,
// events, the window's label and its visibility and focus.

#include <string>
#include <string_view>

namespace ovrim::shell::loopback {

// The path the shell serves the script at, and the tag it puts first into every HTML document.
inline constexpr std::string_view kBridgePath = "/__shell/init.js";
inline constexpr std::string_view kBridgeTag = "<script src=\"/__shell/init.js\"></script>";

// "window.__OVRIM_FRAME__=" + the frame kind as a JSON string + ";" followed by the bridge.
std::string bridge_script(std::string_view frame_kind);

// `html` with kBridgeTag inserted right after the opening <head ...> tag (or at the very start
// when there is none), so it runs before any script of the document.
std::string with_bridge_tag(std::string_view html);

}  // namespace ovrim::shell::loopback

#pragma once
// The page bridge of the native webviews: the script every page of a window runs before its own
// scripts, and the messages it exchanges with the host over the webview's message channel.
//
// Page to host: {"id": <non-negative integer>, "cmd": <text>, "args": <any JSON, optional>}.
// Host to page: {"type": "reply", "id": N, "ok": true, "value": <JSON>} or
// {"type": "reply", "id": N, "ok": false, "error": <text>}, and
// {"type": "event", "event": <text>, "payload": <JSON>}.
// The window a message comes from, and the page it shows, are the webview's own knowledge: nothing
// in a message names them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::shell::windows_host {

// "window.__OVRIM_FRAME__=<kind as JSON text>;" followed by the bridge for the window `label`.
std::string webview_bridge_script(std::string_view frame_kind, std::string_view label);

struct PageMessage {
  std::uint64_t id = 0;
  std::string command;
  std::string args_json;  // "{}" when the page sent none
};

// Nothing for anything but exactly that object.
std::optional<PageMessage> parse_page_message(std::string_view json);

std::string reply_message(std::uint64_t id, const common::Result<std::string>& reply);
std::string event_message(std::string_view event, std::string_view payload_json);

}  // namespace ovrim::shell::windows_host

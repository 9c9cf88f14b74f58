/*
 * Builds and reads the JSON text that a web page and its host exchange, and produces the script
 * that gives the page its end of the exchange. A call starts in the script's invoke, which stores
 * a promise under a new id and posts the command; parse_page_message turns the post into a
 * PageMessage, and reply_message carries the same id back so that the script can settle that
 * promise. event_message needs no call before it and reaches the handlers registered under its
 * name. The functions keep no state: pending calls and listeners live in the page.
 */
#include "shell/windows/page_bridge.hpp"

#include "common/json.hpp"

namespace ovrim::shell::windows_host {

namespace {

// Replies are matched to their calls by id; events go to the listeners of their name. The
// webview's own channel carries both ways, so no address, token or header is involved.
constexpr std::string_view kBridge = R"JS(
(() => {
  'use strict';
  const channel = window.chrome && window.chrome.webview;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler(payload, name); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  if (channel) {
    channel.addEventListener('message', (e) => {
      const m = e.data;
      if (!m || typeof m !== 'object') return;
      if (m.type === 'reply') {
        const p = pending.get(m.id);
        if (!p) return;
        pending.delete(m.id);
        if (m.ok === true) p.resolve(m.value);
        else p.reject(typeof m.error === 'string' ? m.error : 'unavailable');
      } else if (m.type === 'event' && typeof m.event === 'string') {
        deliver(m.event, m.payload);
      }
    });
  }
  const invoke = (command, args) => new Promise((resolve, reject) => {
    if (!channel) { reject('unavailable'); return; }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage({ id, cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      pending.delete(id);
      reject('unavailable');
    }
  });
  const shell = Object.freeze({
    inHost: () => !!channel,
    label: () => LABEL,
    invoke,
    listen: (name, handler) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => { const set = listeners.get(name); if (set) set.delete(handler); };
    },
    setTitle: (title) => invoke('shell:set_title', { title: String(title) }),
  });
  Object.defineProperty(window, '__OVRIM_SHELL__', { value: shell, writable: false, configurable: false, enumerable: false });
})();
)JS";

}  // namespace

std::string webview_bridge_script(std::string_view frame_kind, std::string_view label) {
  std::string out = "window.__OVRIM_FRAME__=";
  common::json::append_string(out, frame_kind);
  out += ";\n";
  // The raw string opens with a line break right after its delimiter; substr(1) drops it.
  std::string body(kBridge.substr(1));
  std::string quoted;
  common::json::append_string(quoted, label);
  const std::string_view marker = "LABEL";
  // The first LABEL is the one replaced, so the label main turns () => LABEL into () => "main".
  // The bridge text must keep that marker: without it find returns npos and replace throws.
  const auto at = body.find(marker);
  body.replace(at, marker.size(), quoted);
  out += body;
  return out;
}

std::optional<PageMessage> parse_page_message(std::string_view json) {
  auto value = common::json::parse(json);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* id = value->find("id");
  const auto* cmd = value->find("cmd");
  const auto* args = value->find("args");
  if (!id || !id->is_unsigned() || !cmd || !cmd->is_string()) return std::nullopt;
  // Counting the members refuses unknown ones: id and cmd with a third member that is not args
  // make 3 where 2 is expected.
  if (value->as_object().size() != (args ? 3U : 2U)) return std::nullopt;
  PageMessage m;
  m.id = id->as_unsigned();
  m.command = std::string(cmd->as_string());
  if (args) {
    common::json::StringWriter w(m.args_json);
    common::json::write_value(w, *args);
  } else {
    m.args_json = "{}";
  }
  return m;
}

std::string reply_message(std::uint64_t id, const common::Result<std::string>& reply) {
  std::string out = "{\"type\":\"reply\",\"id\":" + std::to_string(id);
  if (reply) {
    out += ",\"ok\":true,\"value\":";
    // The value goes in unquoted, so it has to be JSON text already. For id 7 an empty success
    // gives {"type":"reply","id":7,"ok":true,"value":null}.
    out += reply->empty() ? std::string_view("null") : std::string_view(*reply);
  } else {
    out += ",\"ok\":false,\"error\":";
    // The page gets the error's code alone, as the reason of its rejected promise; the detail is
    // not sent.
    common::json::append_string(out, reply.code());
  }
  out += "}";
  return out;
}

std::string event_message(std::string_view event, std::string_view payload_json) {
  std::string out = "{\"type\":\"event\",\"event\":";
  common::json::append_string(out, event);
  out += ",\"payload\":";
  // Unlike the name, the payload is not quoted here: the caller passes finished JSON text.
  out += payload_json.empty() ? std::string_view("null") : payload_json;
  out += "}";
  return out;
}

}  // namespace ovrim::shell::windows_host

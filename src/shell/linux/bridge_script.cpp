/*
 * Builds the script that links a page to the shell and puts its tag into HTML documents. In the
 * page, the script takes the window's token from the URL fragment, or from session storage after a
 * reload, and sends it with both kinds of request. Commands go out as single POSTs whose reply
 * gives a value or throws an error string. Events come back over one long response, one JSON
 * message per line, which either reaches the listeners or changes the reported visibility and
 * focus. A broken stream is reopened after 500 ms; a 403, a 404 or a "closed" message ends it for
 * good.
 */
#include "shell/linux/bridge_script.hpp"

#include <cctype>

#include "common/json.hpp"

namespace ovrim::shell::loopback {

namespace {

// The window's token arrives in the URL fragment once ("#shell=<token>&label=<label>"), moves to
// session storage (kept across a reload of the page, like a webview reload) and leaves the URL at
// once, so it reaches no history entry, no Referer and no log. Page commands and the event stream
// carry it in a header; the shell decides from it which window is asking.
constexpr std::string_view kBridge = R"JS(
(() => {
  'use strict';
  const KEY = '__ovrim_shell';
  const hash = location.hash;
  if (hash.startsWith('#shell=')) {
    const params = new URLSearchParams(hash.slice(1));
    sessionStorage.setItem(KEY, JSON.stringify({ token: params.get('shell') || '', label: params.get('label') || '' }));
    history.replaceState(history.state, '', location.pathname + location.search);
  }
  let saved = {};
  try { saved = JSON.parse(sessionStorage.getItem(KEY) || '{}') || {}; } catch (e) { saved = {}; }
  const token = typeof saved.token === 'string' ? saved.token : '';
  const label = typeof saved.label === 'string' ? saved.label : '';

  let visible = true;
  let focused = true;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (visible ? 'visible' : 'hidden') });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => !visible });
  document.hasFocus = () => visible && focused;
  const applyState = (state) => {
    const wasVisible = visible;
    const wasFocused = visible && focused;
    visible = state.visible === true;
    focused = state.focused === true;
    if (visible !== wasVisible) document.dispatchEvent(new Event('visibilitychange'));
    const nowFocused = visible && focused;
    if (nowFocused !== wasFocused) window.dispatchEvent(new FocusEvent(nowFocused ? 'focus' : 'blur'));
  };

  const listeners = new Map();
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler(payload, name); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };

  const invoke = async (command, args) => {
    let response;
    try {
      response = await fetch('/__shell/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Ovrim-Token': token },
        body: JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args }),
        cache: 'no-store',
        credentials: 'omit',
      });
    } catch (e) {
      throw 'unavailable';
    }
    let body = null;
    try { body = await response.json(); } catch (e) { body = null; }
    if (body && body.ok === true) return body.value;
    throw body && typeof body.error === 'string' ? body.error : 'unavailable';
  };

  const stream = async () => {
    for (;;) {
      let response = null;
      try {
        response = await fetch('/__shell/events', { headers: { 'X-Ovrim-Token': token }, cache: 'no-store', credentials: 'omit' });
      } catch (e) {
        response = null;
      }
      if (response && (response.status === 403 || response.status === 404)) return;
      if (response && response.ok && response.body) {
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        let buffered = '';
        try {
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buffered += decoder.decode(value, { stream: true });
            let nl;
            while ((nl = buffered.indexOf('\n')) >= 0) {
              const line = buffered.slice(0, nl);
              buffered = buffered.slice(nl + 1);
              if (!line) continue;
              let message;
              try { message = JSON.parse(line); } catch (e) { continue; }
              if (message.type === 'event') deliver(message.event, message.payload);
              else if (message.type === 'state') applyState(message);
              else if (message.type === 'closed') return;
            }
          }
        } catch (e) {
          // the stream broke: open it again below
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  };

  const shell = Object.freeze({
    inHost: () => token !== '',
    label: () => label,
    invoke,
    listen: (name, handler) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => { const set = listeners.get(name); if (set) set.delete(handler); };
    },
    setTitle: (title) => invoke('shell:set_title', { title: String(title) }),
  });
  Object.defineProperty(window, '__OVRIM_SHELL__', { value: shell, writable: false, configurable: false, enumerable: false });
  if (token) stream();
})();
)JS";

}  // namespace

// Puts the frame kind ahead of the fixed bridge text, so the value is already set when the bridge
// and the page's scripts run.
std::string bridge_script(std::string_view frame_kind) {
  std::string out = "window.__OVRIM_FRAME__=";
  // Written as a JSON string, quotes included, so a quote inside the value is escaped and cannot
  // end the literal early.
  common::json::append_string(out, frame_kind);
  // The semicolon is needed: the bridge starts with a parenthesis, and without it JavaScript would
  // read the two lines as a call on the string.
  out += ";\n";
  // Skips the line break that follows the opening of the raw string literal.
  out += kBridge.substr(1);
  return out;
}

// Looks for the first opening head tag in any letter case and splits the document just after its
// '>'. For "<HTML><HEAD lang=ru>" the match starts at 6 and the '>' is at 19, so the tag goes in
// at 20.
std::string with_bridge_tag(std::string_view html) {
  // Stays 0 when no head tag is found, which puts the tag at the very start, also for empty input.
  std::size_t at = 0;
  // "<head" is five characters long, so later positions cannot match. Adding to i rather than
  // subtracting from the size avoids unsigned wrap-around on documents shorter than that.
  for (std::size_t i = 0; i + 5 <= html.size(); ++i) {
    if (html[i] != '<') continue;
    std::string name;
    // Takes up to five characters after the '<': four for the name and one more to tell where the
    // name ends.
    for (std::size_t j = i + 1; j < html.size() && j < i + 6; ++j) {
      // The cast to unsigned char is required, because std::tolower is undefined for negative
      // values, which bytes of non-ASCII text can be.
      name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(html[j]))));
    }
    // "<header>" gives "heade", whose fifth character is neither '>' nor a space, so the scan goes
    // on. A name of only four characters means the document ends right there.
    if (name.rfind("head", 0) == 0 && (name.size() < 5 || name[4] == '>' || name[4] == ' ')) {
      // A head tag that is never closed leaves the position at 0, and the search stops all the
      // same.
      const auto close = html.find('>', i);
      if (close != std::string_view::npos) at = close + 1;
      break;
    }
  }
  std::string out(html.substr(0, at));
  out += kBridgeTag;
  out += html.substr(at);
  return out;
}

}  // namespace ovrim::shell::loopback

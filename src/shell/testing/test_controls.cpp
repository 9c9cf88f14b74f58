/*
 * Turns HTTP requests into calls on the shell and the scripted host, and turns their state back
 * into JSON. A GET reads state; a POST must carry a JSON object and queues, emits or changes
 * something, with the path choosing the helper. The helpers hold no state of their own, so each
 * answer reflects the two objects at that moment. Refusals share the shape
 * {"ok":false,"error":code}: 400 for bad input or a failed operation, 404 for an unknown path, 405
 * for a method other than GET or POST.
 */
#include "shell/testing/test_controls.hpp"

#include "common/json.hpp"

namespace ovrim::shell::testing {

namespace {

using common::json::StringWriter;
using common::json::Value;
using engine::HttpRequest;
using engine::HttpResponse;

HttpResponse ok_json(std::string text) { return HttpResponse::json(std::move(text)); }

// The temporary writer appends straight into the body, so the text is complete before it is moved
// into the response.
HttpResponse failure(int status, std::string_view code) {
  std::string body;
  StringWriter(body).begin_object().key("ok").boolean(false).key("error").string(code).end_object();
  auto r = HttpResponse::json(std::move(body));
  r.status = status;
  return r;
}

// A failed operation becomes a 400 whatever its cause; the code in the body is what tells failures
// apart.
HttpResponse from_status(const common::Status& st) {
  return st ? ok_json("{\"ok\":true}") : failure(400, st.code());
}

// A missing member and one of another type both come back empty, so {"label":5} reads the same as
// no label at all.
std::string string_member(const Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// Writes a parsed value back to text, because the scripted host and the shell's emit take JSON as
// text.
std::string compact(const Value& v) {
  std::string out;
  StringWriter w(out);
  common::json::write_value(w, v);
  return out;
}

HttpResponse list_windows(loopback::LoopbackShell& shell) {
  std::string out;
  StringWriter w(out);
  w.begin_array();
  for (const auto& label : shell.window_labels()) {
    const auto snap = shell.window(label);
    const auto url = shell.window_launch_url(label);
    // A window can go away between the label listing and these two lookups, so one that is no
    // longer found is left out rather than read through an empty optional.
    if (!snap || !url) continue;
    w.begin_object().key("label").string(label).key("url").string(*url);
    w.key("visible").boolean(snap->visible).key("focused").boolean(snap->focused);
    w.key("title").string(snap->title);
    w.key("width").unsigned_integer(snap->inner_size.width);
    w.key("height").unsigned_integer(snap->inner_size.height).end_object();
  }
  w.end_array();
  return ok_json(std::move(out));
}

HttpResponse window_op(loopback::LoopbackShell& shell, const Value& body) {
  const auto op = string_member(body, "op");
  const auto label = string_member(body, "label");
  if (op == "create") {
    WindowConfig config;
    config.label = label;
    // Without a page the config keeps its own default, "/index.html".
    if (const auto page = string_member(body, "page"); !page.empty()) config.page = page;
    const auto* visible = body.find("visible");
    // Only a JSON true shows the window; a missing member, 1 or "true" leaves it hidden.
    config.visible = visible && visible->is_bool() && visible->as_bool();
    return from_status(shell.create_window(config));
  }
  if (op == "show") return from_status(shell.show(label));
  if (op == "hide") return from_status(shell.hide(label));
  if (op == "focus") return from_status(shell.set_focus(label));
  if (op == "destroy") return from_status(shell.destroy_window(label));
  if (op == "report-url")
    return from_status(shell.set_reported_url(label, string_member(body, "url")));
  return failure(400, "invalid_request");
}

HttpResponse host_reply(ScriptedHost& host, const Value& body) {
  const auto command = string_member(body, "command");
  const auto* value = body.find("value");
  const auto* error = body.find("error");
  // Exactly one of value and error must be present: with both or neither the two null tests agree
  // and the request is refused, since the queued reply could not be decided.
  if (command.empty() || (value == nullptr) == (error == nullptr)) {
    return failure(400, "invalid_request");
  }
  if (value) {
    host.queue_reply(command, compact(*value));
  } else {
    // An error that is not a string still queues a failure, under the code "unknown".
    host.queue_reply(command,
                     common::make_error(error->is_string() ? error->as_string() : "unknown"));
  }
  return ok_json("{\"ok\":true}");
}

HttpResponse list_calls(const ScriptedHost& host) {
  std::string out;
  StringWriter w(out);
  w.begin_array();
  for (const auto& c : host.calls()) {
    // The recorded arguments are already JSON text, so they go in raw; writing them as a string
    // would quote them a second time.
    w.begin_object().key("command").string(c.command).key("args").raw(c.args_json);
    w.key("label").string(c.caller.label).key("url").string(c.caller.url).end_object();
  }
  w.end_array();
  return ok_json(std::move(out));
}

HttpResponse list_launches(const ScriptedHost& host) {
  std::string out;
  StringWriter w(out);
  w.begin_array();
  for (const auto& l : host.launches()) {
    w.begin_object().key("args").begin_array();
    for (const auto& a : l.args) w.string(a);
    w.end_array().key("cwd").string(l.working_dir).end_object();
  }
  w.end_array();
  return ok_json(std::move(out));
}

// Joins two sources: the icon, tooltip and menu come from the shell, while the events are those
// the scripted host recorded.
HttpResponse tray_state(const loopback::LoopbackShell& shell, const ScriptedHost& host) {
  const auto tray = shell.tray();
  std::string out;
  StringWriter w(out);
  w.begin_object().key("exists").boolean(tray.exists).key("tooltip").string(tray.config.tooltip);
  w.key("icon").string(tray.config.icon_key).key("menu").begin_array();
  for (const auto& item : tray.config.menu) {
    w.begin_object().key("id").string(item.id).key("text").string(item.text);
    w.key("enabled").boolean(item.enabled).end_object();
  }
  w.end_array().key("events").begin_array();
  for (const auto& e : host.desktop_events()) w.string(e);
  w.end_array().end_object();
  return ok_json(std::move(out));
}

HttpResponse tray_op(loopback::LoopbackShell& shell, const Value& body) {
  const auto op = string_member(body, "op");
  if (op == "click") {
    TrayClick click;
    // Anything but "right" counts as the left button, a missing member included.
    click.button =
        string_member(body, "button") == "right" ? TrayButton::kRight : TrayButton::kLeft;
    // Without a tray rectangle the click is still delivered, with a rectangle of zeros.
    click.icon_rect = shell.tray_rect().value_or(PhysicalRect{});
    shell.click_tray(click);
  } else if (op == "menu") {
    shell.pick_menu_item(string_member(body, "id"));
  } else {
    return failure(400, "invalid_request");
  }
  return ok_json("{\"ok\":true}");
}

}  // namespace

// The returned callable holds both objects by reference, so they must outlive it.
loopback::ControlRoutes make_test_controls(loopback::LoopbackShell& shell, ScriptedHost& host) {
  return [&shell, &host](const HttpRequest& request) -> HttpResponse {
    const auto& path = request.path;
    if (request.method == "GET") {
      if (path == "/__test/windows") return list_windows(shell);
      if (path == "/__test/host/calls") return list_calls(host);
      if (path == "/__test/launches") return list_launches(host);
      if (path == "/__test/tray") return tray_state(shell, host);
      return failure(404, "not_found");
    }
    if (request.method != "POST") return failure(405, "invalid_request");
    auto body = common::json::parse(request.body);
    // The body is checked before the path, so a POST to an unknown path with a malformed body gets
    // 400, not 404.
    if (!body || !body->is_object()) return failure(400, "invalid_request");
    if (path == "/__test/window") return window_op(shell, *body);
    if (path == "/__test/emit") {
      const auto* payload = body->find("payload");
      // An event sent without a payload carries JSON null, so the page still receives a valid
      // value.
      shell.emit(string_member(*body, "event"), payload ? compact(*payload) : "null");
      return ok_json("{\"ok\":true}");
    }
    if (path == "/__test/host/snapshot") {
      const auto* snapshot = body->find("snapshot");
      auto revision = host.push_snapshot(snapshot ? compact(*snapshot) : "");
      if (!revision) return failure(400, revision.code());
      // The assigned number goes back to the caller, who can match it with the revision in the
      // emitted event.
      return ok_json("{\"revision\":" + std::to_string(*revision) + "}");
    }
    if (path == "/__test/host/reply") return host_reply(host, *body);
    if (path == "/__test/tray") return tray_op(shell, *body);
    return failure(404, "not_found");
  };
}

}  // namespace ovrim::shell::testing

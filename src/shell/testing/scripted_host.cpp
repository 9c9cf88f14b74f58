/*
 * Answers page commands from a script prepared in advance and keeps what arrived for later
 * reading. One mutex guards the queued replies, the current snapshot and the recorded lists, and
 * it is released before a reply or an emit runs. The getters hand out copies, so reading does not
 * disturb calls still coming in.
 */
#include "shell/testing/scripted_host.hpp"

#include "common/json.hpp"

namespace ovrim::shell::testing {

void ScriptedHost::handle(const Invocation& call, InvokeReply reply) {
  std::optional<common::Result<std::string>> answer;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(RecordedCall{call.command, call.args_json, call.caller});
    auto it = replies_.find(call.command);
    // A drained queue stays in the map, so emptiness is tested too: with one reply queued, the
    // first call takes it and the second falls through.
    if (it != replies_.end() && !it->second.empty()) {
      answer = std::move(it->second.front());
      it->second.pop_front();
    } else if (call.command == "host_request" && !snapshot_.empty()) {
      answer = snapshot_;
    }
  }
  // Replying after the lock is released lets the callback call back into this object without
  // deadlocking on the non-recursive mutex.
  if (answer) {
    reply(std::move(*answer));
    return;
  }
  if (call.command == "echo") {
    std::string out;
    common::json::StringWriter w(out);
    w.begin_object().key("label").string(call.caller.label).key("url").string(call.caller.url);
    w.key("args").raw(call.args_json).end_object();
    reply(std::move(out));
    return;
  }
  reply(common::make_error("not_found"));
}

void ScriptedHost::queue_reply(const std::string& command, common::Result<std::string> reply) {
  std::lock_guard lock(mutex_);
  replies_[command].push_back(std::move(reply));
}

common::Result<std::uint64_t> ScriptedHost::push_snapshot(std::string_view snapshot_json) {
  auto doc = common::json::parse(snapshot_json);
  // Refused input returns before the counter moves, so revisions have no gaps.
  if (!doc || !doc->is_object()) return common::make_error("invalid_request");
  std::string text;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(mutex_);
    revision = ++revision_;
    common::json::StringWriter w(text);
    w.begin_object();
    for (const auto& m : doc->as_object()) {
      // An incoming revision is dropped in favour of the counter: a first push of
      // {"revision":9,"a":1} is kept as {"a":1,"revision":1}.
      if (m.key_view() == "revision") continue;
      w.key(m.key_view());
      common::json::write_value(w, m.value);
    }
    w.key("revision").unsigned_integer(revision).end_object();
    snapshot_ = text;
  }
  host_.emit("vpn-state", text);
  return revision;
}

std::vector<RecordedCall> ScriptedHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void ScriptedHost::record_desktop_event(std::string event) {
  std::lock_guard lock(mutex_);
  desktop_events_.push_back(std::move(event));
}

std::vector<std::string> ScriptedHost::desktop_events() const {
  std::lock_guard lock(mutex_);
  return desktop_events_;
}

void ScriptedHost::record_launch(SecondLaunch launch) {
  std::lock_guard lock(mutex_);
  launches_.push_back(std::move(launch));
}

std::vector<SecondLaunch> ScriptedHost::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

}  // namespace ovrim::shell::testing

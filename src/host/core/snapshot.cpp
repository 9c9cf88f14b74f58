/*
 * Builds the JSON object that describes the host's state and turns it into text. state_snapshot
 * takes the state lock to find application paths with no known availability, examines them on a
 * worker with the lock released, then locks again and calls build_snapshot. That function copies
 * the stored object, lays computed values and preferences over the copy, and compares the result
 * with the last snapshot to decide whether the revision grows. It also writes to the state
 * (connectedSince, the last journaled pair, the revision, the last snapshot), so the caller's lock
 * has to cover the whole call.
 */
#include "host/core/snapshot.hpp"

#include "common/error_codes.hpp"
#include "host/core/host_journal.hpp"
#include "pipe/trace_context.hpp"

namespace ovrim::host {
namespace {

using common::json::Value;

// Room for a full snapshot, so writing one does not grow the text again and again.
constexpr std::size_t kReplyReserve = 32768;

// Elements of an initializer list are const, so values are copied out of it, not moved. Members
// may be listed in any order, because reply_text sorts them when it writes.
Value object_of(std::initializer_list<std::pair<std::string_view, Value>> members) {
  common::json::Object object;
  object.reserve(members.size());
  for (const auto& [key, value] : members) {
    object.push_back({common::WipingString(key.data(), key.size()), value});
  }
  return Value::make_object(std::move(object));
}

Value site_preferences(const Sites& sites) {
  return object_of({{"disabled", Value::make_bool(sites.disabled)},
                    {"fetchedAt", Value::make_unsigned(sites.fetched_at)},
                    {"managed", text_array(sites.managed)},
                    {"managedHosts", text_array(sites.managed_hosts)},
                    {"revision", Value::make_unsigned(sites.revision)},
                    {"veto", text_array(sites.veto)}});
}

// Adds a record when the phase or error text differs from the pair journaled last, so repeated
// snapshots of an unchanged state add nothing.
void journal_state_change(Host& host, HostState& state, const StateObject& copy,
                          const std::optional<common::Uuid>& trace) {
  // An error for which state_text gives nothing becomes an empty string here, and the record's
  // code then stays unset.
  auto pair = std::make_pair(std::string(state_text(copy, "phase").value_or("")),
                             std::string(state_text(copy, "error").value_or("")));
  if (state.last_journaled == pair) return;
  auto record = host_event(host, connection::journal::ServiceEventKind::stateChanged, trace);
  record.phase = std::string(journal_phase(pair.first));
  // The pair above keeps the raw word while the record carries the canonical one, so a change
  // between two raw errors is journaled even if both map to the same code.
  if (!pair.second.empty()) record.code = std::string(common::canonical_error_code(pair.second));
  host.hooks().journal(std::move(record));
  // Stored after the hook returns: if the hook throws, the old pair stays and the next snapshot
  // tries again.
  state.last_journaled = std::move(pair);
}

// Moves the values out, so the object passed in must not be read afterwards.
Value object_value(StateObject&& object) {
  common::json::Object members;
  members.reserve(object.size());
  for (auto& [key, value] : object) {
    members.push_back({common::WipingString(key.data(), key.size()), std::move(value)});
  }
  return Value::make_object(std::move(members));
}

// A missing key reads as null.
bool differs(const StateObject& object, std::string_view key, const Value& value) {
  const auto it = object.find(key);
  // An absent key equals null but differs from false and from an empty array, so a state without
  // "appliedSites" differs even from a policy with no sites.
  return it == object.end() ? !value.is_null() : !json_equal(it->second, value);
}

}  // namespace

Value text_array(const std::vector<std::string>& items) {
  common::json::Array array;
  array.reserve(items.size());
  for (const auto& item : items) array.push_back(text_value(item));
  return Value::make_array(std::move(array));
}

bool applied_policy_differs(const StateObject& object, const pipe::RoutingPolicy& policy) {
  return differs(object, "appliedCountryRouting", Value::make_bool(policy.country_routing)) ||
         differs(object, "appliedSites", text_array(policy.sites)) ||
         differs(object, "appliedHosts", text_array(policy.hosts)) ||
         differs(object, "appliedApps", text_array(policy.apps));
}

// A path without a backslash is used whole. One suffix comes off at most: "C:\Apps\a.exe.exe"
// gives "a.exe", and "App.Exe" stays as it is.
std::string app_display_name(std::string_view path) {
  const auto slash = path.rfind('\\');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".exe") || name.ends_with(".EXE")) name.remove_suffix(4);
  return std::string(name);
}

// `copy` is what the reply shows and `state.object` is what lasts. In the stored object only
// "connectedSince" is written; the other computed keys go to the copy alone.
Value build_snapshot(Host& host, HostState& state,
                     const std::optional<ErrorOverride>& override_error,
                     const std::optional<common::Uuid>& trace) {
  StateObject copy = state.object;
  const std::string_view phase = phase_name(state.phase);
  set_state_text(copy, "phase", phase);
  // "connectedSince" survives in the state between snapshots while connected.
  Value since;
  // In another phase `since` stays null and overwrites the stored time, so the next connected
  // snapshot reads the clock anew. While connected, a stored number is kept and anything else,
  // null included, is replaced by the current time.
  if (state.phase == HostPhase::kConnected) {
    const auto it = copy.find("connectedSince");
    since = it != copy.end() && it->second.is_unsigned()
                ? it->second
                : Value::make_unsigned(common::unix_now(host.clock()));
  }
  set_state(state.object, "connectedSince", since);
  set_state(copy, "connectedSince", since);
  // The copy already holds the current phase but not the override, so an error shown in one reply
  // leaves no record in the journal.
  journal_state_change(host, state, copy, trace);

  const Preferences& prefs = state.preferences;
  // One policy value feeds the application list, the routing keys and the pending flag, so a reply
  // cannot mix two policies.
  const pipe::RoutingPolicy policy =
      host.hooks().effective_policy(prefs, common::unix_now(host.clock()));
  common::json::Array apps;
  apps.reserve(policy.apps.size());
  for (const auto& path : policy.apps) {
    const auto known = state.app_availability.find(path);
    const bool available = known != state.app_availability.end() && known->second;
    apps.push_back(object_of({{"available", Value::make_bool(available)},
                              {"name", text_value(app_display_name(path))},
                              {"path", text_value(path)}}));
  }
  // Both conditions are needed: a host that is not connected shows no pending change, however old
  // its applied keys are.
  const bool pending =
      state.phase == HostPhase::kConnected && applied_policy_differs(state.object, policy);

  set_state(copy, "busy", Value::make_bool(host.in_flight.load() != 0));
  set_state(copy, "desiredConnected", Value::make_bool(state.desired_connected));
  set_state_text(copy, "language", language_name(prefs.language));
  set_state_text(copy, "protocolMode", protocol_mode_name(prefs.protocol_mode));
  set_state(copy, "autoConnect", Value::make_bool(prefs.auto_connect));
  set_state(copy, "killSwitch", Value::make_bool(prefs.kill_switch));
  set_state(copy, "launchAtLogin", Value::make_bool(prefs.launch_at_login));
  set_state(copy, "showTrafficSpeed", Value::make_bool(prefs.show_traffic_speed));
  set_state(copy, "routingNotice", Value::make_bool(prefs.routing_notice));
  set_state_text(copy, "pendingPromo", prefs.pending_promo);
  set_state(copy, "sitePreferences", site_preferences(prefs.site_preferences));
  set_state(copy, "countryRouting", Value::make_bool(policy.country_routing));
  set_state(copy, "sites", text_array(policy.sites));
  set_state(copy, "hosts", text_array(policy.hosts));
  set_state(copy, "apps", Value::make_array(std::move(apps)));
  set_state(copy, "routingPending", Value::make_bool(pending));
  // The override check below dereferences find("error") without testing it, so the key has to
  // exist from here on.
  if (copy.find("error") == copy.end()) set_state_null(copy, "error");

  // Two kinds of absence are kept apart: no override gives nullopt, while an override without an
  // error gives a JSON null that replaces the stored error.
  const auto override_value = [&]() -> std::optional<Value> {
    if (!override_error) return std::nullopt;
    return override_error->error ? text_value(*override_error->error) : Value();
  }();
  // A differing override takes a new revision and drops the last snapshot, so the next plain one
  // has nothing to match and takes another. From revision 1, a "busy" reply gets 2 and the plain
  // snapshot after it gets 3. An override equal to the stored error goes through the ordinary
  // comparison.
  if (override_value && !json_equal(copy.find("error")->second, *override_value)) {
    set_state(copy, "error", *override_value);
    ++state.revision;
    state.last_snapshot.reset();
  } else if (state.revision == 0 || !state.last_snapshot ||
             !json_equal(*state.last_snapshot, copy)) {
    ++state.revision;
    // Saved before "revision" is set below. Later comparisons happen at this same point, so the
    // number does not count as a change of content.
    state.last_snapshot = copy;
  }
  set_state(copy, "revision", Value::make_unsigned(state.revision));
  return object_value(std::move(copy));
}

// The preferences may change between the two holds of the lock. A path added in that gap shows as
// not available in this reply and is examined by a later call.
asio::awaitable<Value> state_snapshot(Host& host, std::optional<ErrorOverride> override_error) {
  std::vector<std::string> unknown;
  {
    std::lock_guard lock(host.state_mutex);
    const auto policy =
        host.hooks().effective_policy(host.state.preferences, common::unix_now(host.clock()));
    for (const auto& path : policy.apps) {
      if (!host.state.app_availability.contains(path)) unknown.push_back(path);
    }
  }
  if (!unknown.empty()) {
    // Examining a path may block (a slow share); it never happens under the state lock.
    auto examine = [&host, paths = unknown] {
      std::vector<bool> found;
      for (const auto& path : paths) found.push_back(host.hooks().path_examinable(path));
      return found;
    };
    // Results come back in the order of the paths, so index i below pairs unknown[i] with
    // found[i].
    const std::vector<bool> found = co_await run_blocking(host, std::move(examine));
    std::lock_guard lock(host.state_mutex);
    for (std::size_t i = 0; i < unknown.size(); ++i) {
      // Keeps an entry that another call stored during the wait: two overlapping snapshots may
      // both examine a path, and the first stored answer stands.
      host.state.app_availability.try_emplace(unknown[i], found[i]);
    }
  }
  // Awaited before the lock is taken: a coroutine may resume on another thread, and a mutex must
  // be unlocked by the thread that locked it.
  const auto trace = co_await pipe::current_trace_id();
  std::lock_guard lock(host.state_mutex);
  co_return build_snapshot(host, host.state, override_error, trace);
}

std::string reply_text(const Value& reply) {
  std::string out;
  out.reserve(kReplyReserve);
  common::json::StringWriter writer(out);
  common::json::write_value_sorted(writer, reply);
  return out;
}

}  // namespace ovrim::host

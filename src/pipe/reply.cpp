/*
 * Builds the service's replies and turns them into compact JSON. serialize_reply opens one object
 * and hands the same writer first to write_state_keys and then to write_result_keys; the order of
 * those calls and of the lines within them is the key order on the wire. Key texts come from the
 * tables in reply_fields, looked up by position. An absent optional either loses its key or is
 * written as null, and the choice is made field by field here.
 */
#include "pipe/reply.hpp"

#include <algorithm>
#include <vector>

#include "pipe/reply_fields.hpp"

namespace ovrim::pipe {

namespace {

namespace json = common::json;
namespace rf = reply_fields;

// Writes only the value, so the key must already be out. An empty string is written as "" and
// stays distinct from an absent one.
void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// A JSON value with the members of every object in ascending byte order of their keys. The value
// was read with a bounded depth, so the recursion is bounded too.
void write_page(json::Writer& w, const Page& page) {
  w.begin_object();
  // The page, snapshot and progress tables have no enum, so these plain indices must follow any
  // reordering of the rows.
  w.key(rf::kPage[0].key);
  serialize_snapshot(page.snapshot, w);
  w.key(rf::kPage[1].key);
  if (page.token) {
    w.string(common::format_uuid(*page.token));
  } else {
    w.null();
  }
  w.key(rf::kPage[2].key);
  if (page.next_offset) {
    w.unsigned_integer(*page.next_offset);
  } else {
    w.null();
  }
  w.end_object();
}

// Keys 1 to 13: capabilities, phase, connection details, version, error and counters.
void write_state_keys(json::Writer& w, const Reply& r) {
  using K = rf::ReplyKey;
  // Returns the writer so that the value can be chained on; every call must be followed by exactly
  // one value.
  const auto key = [&w](std::size_t index) -> json::Writer& {
    return w.key(rf::kReply[index].key);
  };
  key(K::kSupportsDiagnosticTrace).boolean(r.supports_diagnostic_trace);
  key(K::kSupportsSessionProtection).boolean(r.supports_session_protection);
  key(K::kProtectionActive).boolean(r.protection_active);
  key(K::kPhase).string(r.phase);
  key(K::kConnected).boolean(r.connected);
  // Key and value are skipped together, since a key without a value would break the JSON.
  if (r.wireguard_backend) key(K::kWireguardBackend).string(*r.wireguard_backend);
  if (r.active_transport) key(K::kActiveTransport).string(*r.active_transport);
  if (r.connecting_stage) key(K::kConnectingStage).string(*r.connecting_stage);
  key(K::kVersion).string(r.version);
  key(K::kError);
  write_optional_text(w, r.error);
  key(K::kStatisticsAvailable).boolean(r.statistics_available);
  key(K::kReceivedBytes).unsigned_integer(r.received_bytes);
  key(K::kSentBytes).unsigned_integer(r.sent_bytes);
}

// Keys 14 to 21: the command results and the update state.
void write_result_keys(json::Writer& w, const Reply& r) {
  using K = rf::ReplyKey;
  const auto key = [&w](std::size_t index) -> json::Writer& {
    return w.key(rf::kReply[index].key);
  };
  if (r.policy) {
    // Calling key() first would write "policy" twice. The null branch takes the key from the
    // table, so the two spellings must agree.
    write_routing_policy(w, *r.policy);  // writes its own key
  } else {
    key(K::kPolicy).null();
  }
  if (r.site_finding) {
    key(K::kSiteFinding);
    // Sorting the members makes the bytes independent of the order in which the finding was built.
    json::write_value_sorted(w, *r.site_finding);
  }
  key(K::kRoutingPolicyVersion).unsigned_integer(r.routing_policy_version);
  // The key stands before the test because both branches write a value.
  key(K::kDeviceId);
  if (r.device_id) {
    w.string(common::format_uuid(*r.device_id));
  } else {
    w.null();
  }
  if (r.diagnostics) {
    key(K::kDiagnostics);
    serialize_snapshot(*r.diagnostics, w);
  }
  if (r.diagnostic_page) {
    key(K::kDiagnosticPage);
    write_page(w, *r.diagnostic_page);
  }
  key(K::kUpdateProgress);
  if (r.update_progress) {
    serialize_progress(*r.update_progress, w);
  } else {
    w.null();
  }
  key(K::kUpdateWorkerWaitingForCaller).boolean(r.update_worker_waiting_for_caller);
}

}  // namespace

// Leaves routing_policy_version at 0; a reply that announces the policy format must set it
// afterwards.
Reply zero_reply(std::string_view phase) {
  Reply r;
  r.phase.assign(phase);
  r.version.assign(kServiceVersion);
  return r;
}

// The empty phase is still written, as "phase":"", because clients require that key.
Reply error_reply(std::string_view code) {
  Reply r = zero_reply("");
  r.error.emplace(code);
  return r;
}

common::SecretBytes serialize_reply(const Reply& reply) {
  common::SecretBytes out;
  out.reserve(512);
  json::Writer w(out);
  w.begin_object();
  write_state_keys(w, reply);
  write_result_keys(w, reply);
  w.end_object();
  return out;
}

// The lines of jsonl travel as one JSON string, so their quotes and line feeds are escaped.
void serialize_snapshot(const Snapshot& snapshot, json::Writer& out) {
  out.begin_object();
  out.key(rf::kSnapshot[0].key).boolean(snapshot.available);
  out.key(rf::kSnapshot[1].key).boolean(snapshot.truncated);
  out.key(rf::kSnapshot[2].key).string(snapshot.jsonl);
  out.end_object();
}

void serialize_progress(const Progress& progress, json::Writer& out) {
  out.begin_object();
  out.key(rf::kProgress[0].key).string(progress.phase);
  out.key(rf::kProgress[1].key).string(progress.version);
  out.key(rf::kProgress[2].key).unsigned_integer(progress.percent);
  out.key(rf::kProgress[3].key);
  write_optional_text(out, progress.error);
  out.end_object();
}

// Builds the same three members as serialize_snapshot, from the same table, but as a value tree; a
// change to one needs the other.
json::Value snapshot_to_value(const Snapshot& snapshot) {
  json::Object members;
  const auto add = [&members](std::string_view key, json::Value value) {
    members.push_back(json::Member{common::WipingString(key.data(), key.size()), std::move(value)});
  };
  add(rf::kSnapshot[0].key, json::Value::make_bool(snapshot.available));
  add(rf::kSnapshot[1].key, json::Value::make_bool(snapshot.truncated));
  add(rf::kSnapshot[2].key,
      json::Value::make_string(common::WipingString(snapshot.jsonl.data(), snapshot.jsonl.size())));
  return json::Value::make_object(std::move(members));
}

}  // namespace ovrim::pipe

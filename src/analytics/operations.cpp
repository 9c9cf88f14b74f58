/*
 * Keeps one JSON record per operation in the operations table and turns its progress into events.
 * Starting writes the record and a first event; each later step loads the record, is checked
 * against the start and the markers seen so far, then yields an event and a rewritten record.
 * Steps that are ignored or refused still return success, and only refused ones raise the rejected
 * counter. Observing a release compares the running one with the stored one, then finishes a
 * waiting operation through the same step path.
 */
#include "analytics/operations.hpp"

#include <limits>
#include <vector>

#include "analytics/identity_lifecycle.hpp"
#include "analytics/json_shape.hpp"
#include "analytics/time_text.hpp"

namespace ovrim::analytics {
namespace {

namespace json = common::json;

bool is_operation_action(Member action) {
  return action == actions::connect || action == actions::disconnect || action == actions::update;
}

// A refused step: counted, nothing else changes.
common::Status reject(QueueStore& store) {
  ++store.identity().diagnostics.rejected;
  return {};
}

}  // namespace

std::string operation_text(const Operation& operation) {
  std::string out;
  json::StringWriter w(out);
  // The event text is already JSON, so it goes in raw as a nested object; as a string it would be
  // escaped and the reader would not find an event there.
  w.begin_object().key("start").raw(captured_event_text(operation.start));
  w.key("started").signed_integer(operation.started);
  w.key("observed").begin_array();
  for (const auto& marker : operation.observed) w.string(marker);
  w.end_array().key("expected");
  if (operation.expected) {
    w.raw(release_text(*operation.expected));
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

common::Result<Operation> read_operation(std::string_view text) {
  // The loop below does not look for repeated keys, so refusing them rests on this parse.
  auto value = json::parse(text);
  if (!value) return value.error();
  if (!value->is_object()) return refused("operation is not an object");
  Operation op;
  bool has_start = false, has_started = false, has_observed = false;
  for (const auto& m : value->as_object()) {
    const auto key = m.key_view();
    if (key == "start") {
      auto start = read_captured_event(m.value);
      if (!start) return start.error();
      op.start = std::move(start).value();
      has_start = true;
    } else if (key == "started") {
      const auto started = signed_integer(m.value);
      if (!started) return refused("started");
      op.started = *started;
      has_started = true;
    } else if (key == "observed") {
      if (!m.value.is_array()) return refused("observed");
      for (const auto& marker : m.value.as_array()) {
        if (!marker.is_string()) return refused("observed marker");
        // The set drops repeats and sorts: ["b","a","b"] becomes {a, b}.
        op.observed.emplace(marker.as_string());
      }
      has_observed = true;
    } else if (key == "expected") {
      auto expected = read_optional_release(m.value);
      if (!expected) return expected.error();
      op.expected = std::move(expected).value();
    }
  }
  if (!has_start || !has_started || !has_observed) return refused("operation key missing");
  return op;
}

common::Result<std::optional<Operation>> load_operation(QueueStore& store,
                                                        std::string_view operation_id) {
  auto st = store.database().prepare("SELECT payload FROM operations WHERE id=?");
  if (!st) return st.error();
  st->text(1, operation_id);
  auto row = st->step();
  if (!row) return row.error();
  // No row is a success with an empty optional, while a row whose payload does not read is an
  // error. Callers must check both levels.
  if (!*row) return std::optional<Operation>{};
  auto op = read_operation(st->column_text(0));
  if (!op) return op.error();
  return std::optional<Operation>(std::move(op).value());
}

common::Status save_operation(QueueStore& store, std::string_view operation_id,
                              const Operation& operation) {
  auto& db = store.database();
  {
    // started is stored beside the payload, which holds it too, so that SQL can sort by age
    // without reading JSON. Replacing an existing id leaves the row count as it was.
    auto st = db.prepare("INSERT OR REPLACE INTO operations(id,started,payload) VALUES(?,?,?)");
    if (!st) return st.error();
    if (auto done = st->text(1, operation_id)
                        .integer(2, operation.started)
                        .text(3, operation_text(operation))
                        .run();
        !done) {
      return done;
    }
  }
  std::int64_t count = 0;
  {
    auto st = db.prepare("SELECT count(*) FROM operations");
    if (!st) return st.error();
    auto row = st->step();
    if (!row) return row.error();
    count = st->column_integer(0);
  }
  if (count <= kMaxOperations) return {};
  // One delete is enough because a save adds at most one row. The row that goes may be the one
  // just written, if its start time is the smallest.
  auto st = db.prepare(
      "DELETE FROM operations WHERE id=(SELECT id FROM operations ORDER BY started,id LIMIT 1)");
  if (!st) return st.error();
  if (auto done = st->run(); !done) return done;
  ++store.identity().diagnostics.journal_overflow;
  return {};
}

common::Status start_operation(QueueStore& store, const common::Uuid& operation_id, Member action,
                               Member trigger, const std::optional<Release>& expected,
                               std::string_view event_id, std::int64_t time, bool interactive) {
  // Checked before the lookup, so a wrong action is counted even when the id is already known.
  if (!is_operation_action(action)) return reject(store);
  const std::string id = common::format_uuid(operation_id);
  auto existing = load_operation(store, id);
  if (!existing) return existing.error();
  // A known id wins over the new arguments: the first start time, action and expected release
  // stay, and no second event is stored.
  if (*existing) return {};

  auto event = new_event(store, event_names::action_started, event_id, time, interactive);
  if (!event) return event.error();
  event->operation_id = id;
  event->set(Field::action_id, action);
  event->set(Field::trigger, trigger);
  // The record keeps a full copy of the start event, operation id included, because later steps
  // build their events from it.
  if (auto st = save_operation(store, id, Operation{*event, time, {}, expected}); !st) return st;
  return store.insert_event(*event, time);
}

common::Status advance_operation(QueueStore& store, const common::Uuid& operation_id,
                                 std::string_view event_id, std::int64_t time,
                                 std::optional<Member> stage, std::optional<Member> outcome,
                                 std::optional<Member> failure_category) {
  const std::string id = common::format_uuid(operation_id);
  auto loaded = load_operation(store, id);
  if (!loaded) return loaded.error();
  // An unknown id is ignored, which also covers an operation whose row was pushed out by the
  // limit.
  if (!*loaded) return {};
  Operation op = std::move(**loaded);
  if (op.observed.count(std::string(kTerminal)) != 0) return {};
  // The subject may have been replaced since the start; reporting the step would then tie the old
  // subject's operation to new activity.
  if (op.start.subject_id != common::format_uuid(store.identity().subject)) return {};
  std::int64_t elapsed = 0;
  // Both ends of the window count: 0 and 86400000 ms pass, -1 and 86400001 do not. The overflow
  // check comes first, since a stored start time can be any signed 64-bit value.
  if (__builtin_sub_overflow(time, op.started, &elapsed) || elapsed < 0 ||
      elapsed > kOperationWindowMs) {
    return {};
  }

  const bool connect = op.start.get(Field::action_id) == actions::connect;
  const bool connection_stage = stage && *stage != stages::command_accepted;
  // Three combinations are refused: a stage beyond command_accepted on anything but a connect, a
  // connect that succeeded without naming a stage, and a failure category with any outcome but
  // failed, a missing outcome included.
  if ((connection_stage && !connect) || (connect && !stage && outcome == outcomes::succeeded) ||
      (failure_category && outcome != outcomes::failed)) {
    return reject(store);
  }

  // The stage alone makes the marker when there is one, so engine_ready counts once whatever its
  // outcome; a second engine_ready with another outcome is a repeat. Without a stage the outcome
  // makes it.
  const std::string marker(stage ? stage_key(*stage)
                                 : outcome_key(outcome.value_or(absent(Field::outcome))));
  if (op.observed.count(marker) != 0) return {};
  op.observed.insert(marker);
  // Success at engine_ready does not end a connect, as vpn_path_confirmed may still follow. For a
  // disconnect or update any success is the end.
  const bool ended = outcome == outcomes::failed || outcome == outcomes::cancelled ||
                     stage == stages::vpn_path_confirmed ||
                     (outcome == outcomes::succeeded && !connect);
  if (ended) op.observed.insert(std::string(kTerminal));

  // Copying the start keeps its session and app version, even when the step is reported after a
  // restart into another release. What belongs to the step is overwritten below, with absent
  // values where the step gives none.
  CapturedEvent event = op.start;
  event.event_id = std::string(event_id);
  event.occurred_at = format_unix_ms(time);
  event.set(Field::event_name, stage == stages::command_accepted ? event_names::action_accepted
                                                                 : event_names::action_completed);
  event.set(Field::stage, stage.value_or(absent(Field::stage)));
  event.set(Field::outcome, outcome.value_or(absent(Field::outcome)));
  event.set(Field::failure_category, failure_category.value_or(absent(Field::failure_category)));
  event.duration_ms = elapsed;
  // The event goes in before the marker is saved. In the other order a failed insert would leave
  // the step marked as seen, and a retry would be ignored.
  if (auto st = store.insert_event(event, time); !st) return st;
  return save_operation(store, id, op);
}

common::Status save_release(QueueStore& store, const Release& release) {
  return store.store_metadata("release", release_text(release));
}

common::Status observe_release(QueueStore& store, std::string_view event_id, std::int64_t time,
                               bool interactive) {
  auto event = new_event(store, event_names::release_observed, event_id, time, interactive);
  if (!event) return event.error();

  std::optional<Release> stored;
  {
    auto text = store.load_metadata("release");
    if (!text) return text.error();
    if (*text) {
      auto release = read_release(**text);
      if (!release) return release.error();
      stored = std::move(release).value();
    }
  }
  const auto& config = store.config();
  const Release running{config.app_version, config.app_build, config.release_channel};
  // An empty stored value differs from any release, so the first observation ever is reported as
  // well.
  if (stored != running) {
    // The event precedes the stored release for a similar reason: if the insert fails, the next
    // observation still sees a difference.
    if (auto st = store.insert_event(*event, time); !st) return st;
    if (auto st = save_release(store, running); !st) return st;
  }

  // Rows are copied out first so that the query is finished before advance_operation writes to the
  // same table.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = store.database().prepare("SELECT id,payload FROM operations ORDER BY started DESC");
    if (!st) return st.error();
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      rows.emplace_back(st->column_text(0), st->column_text(1));
    }
  }
  for (const auto& [id_text, payload] : rows) {
    auto op = read_operation(payload);
    if (!op) return op.error();
    if (!op->expected || *op->expected != running || op->observed.count(std::string(kTerminal))) {
      continue;
    }
    const auto id = common::parse_uuid(id_text);
    if (!id) return refused("operation id");
    // Returns at the first match, so one call finishes at most one operation. It needs a fresh
    // event id because event_id belongs to the release event. The checks in advance_operation
    // still apply: an update started more than 24 hours ago is left unfinished.
    return advance_operation(store, *id, common::format_uuid(common::new_uuid_v4()), time,
                             std::nullopt, outcomes::succeeded, std::nullopt);
  }
  return {};
}

}  // namespace ovrim::analytics

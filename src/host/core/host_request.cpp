/*
 * Carries one host request from JSON to reply. The entry point runs the work in a task with a
 * fresh trace; inside it the host is fetched or created, the operation is run between two journal
 * records, and the state snapshot becomes the answer. An operation's failure normally travels
 * inside that snapshot, not as an error result. Back in the entry point, timing and outcome are
 * recorded and network findings attached. Analytics requests get an empty object, and the two
 * diagnostics requests branch off before the host is fetched.
 */
#include "host/core/host_request.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

#include "common/error_codes.hpp"
#include "connection/journal/journal.hpp"
#include "host/core/diagnostics_requests.hpp"
#include "host/core/host_codes.hpp"
#include "host/core/host_creation.hpp"
#include "host/core/host_journal.hpp"
#include "host/core/snapshot.hpp"
#include "pipe/trace_context.hpp"

namespace ovrim::host {
namespace {

using common::json::Value;
using connection::journal::ServiceEventKind;

// Gives the name for routing and logging without checking it against the table. Anything but a
// text, the one-key object form included, comes out as "unknown".
std::string_view operation_text(const Value& request) {
  const Value* value = request.is_object() ? request.find("operation") : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : std::string_view("unknown");
}

bool is_analytics(std::string_view operation) {
  return operation == "analyticsView" || operation == "analyticsInteraction";
}

// Errors a conflicting program on the machine can cause.
bool conflict_error(std::string_view error) {
  return error == "routingFailed" || error == "dnsUnavailable" || error == "conflictingNetwork";
}

std::uint64_t elapsed_ms(const common::Clock& clock, common::Clock::MonotonicTime start) {
  const auto elapsed = clock.monotonic_now() - start;
  // A zero or negative difference becomes 0, since a negative count cast to unsigned would turn
  // into a huge duration.
  if (elapsed.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

Value finding_value(const ConflictFinding& finding) {
  common::json::Object object;
  object.push_back({common::WipingString("evidence"), text_value(finding.evidence)});
  object.push_back({common::WipingString("name"), text_value(finding.name)});
  object.push_back({common::WipingString("pid"), Value::make_unsigned(finding.pid)});
  object.push_back({common::WipingString("process"), text_value(finding.process)});
  return Value::make_object(std::move(object));
}

void remove_member(Value& object, std::string_view key) {
  auto& members = object.as_object();
  members.erase(std::remove_if(members.begin(), members.end(),
                               [&](const common::json::Member& m) { return m.key_view() == key; }),
                members.end());
}

// Replaces or adds a member and keeps the keys sorted, provided they were sorted before. Removing
// the old member first keeps the key unique. With keys "a" and "c", a new "b" goes in before "c";
// a key greater than the rest lands at the end.
void set_member(Value& object, std::string_view key, Value value) {
  remove_member(object, key);
  auto& members = object.as_object();
  const auto at = std::find_if(members.begin(), members.end(),
                               [&](const common::json::Member& m) { return m.key_view() > key; });
  members.insert(at, {common::WipingString(key.data(), key.size()), std::move(value)});
}

// Attaches the network-conflict findings to a failed connection's reply while a window shows.
asio::awaitable<void> attach_conflicts(const HostHooks& hooks, Value& reply) {
  if (!reply.is_object()) co_return;
  const Value* phase = reply.find("phase");
  const Value* error = reply.find("error");
  const bool wanted = phase != nullptr && phase->is_string() &&
                      phase->as_string() == "disconnected" && error != nullptr &&
                      error->is_string() && conflict_error(error->as_string());
  // The scan is worth its cost only for a disconnected reply with one of the three conflict errors
  // and a visible window. Otherwise findings already in the reply are taken out, so none stay
  // beside a state they do not belong to.
  if (!wanted || !hooks.ui_visible()) {
    remove_member(reply, "networkConflicts");
    co_return;
  }
  // The hook is copied because `hooks` is const and the blocking task takes its callable by move.
  auto scan = hooks.scan_network_conflicts;
  const auto findings = co_await service::run_blocking(hooks.blocking, std::move(scan));
  common::json::Array array;
  // A failed scan still sets the member, as an empty array, just like a scan that found nothing.
  if (findings) {
    for (const auto& finding : *findings) array.push_back(finding_value(finding));
  }
  set_member(reply, "networkConflicts", Value::make_array(std::move(array)));
}

// A request's own runtime executor, without the trace of an enclosing request.
asio::any_io_executor plain_executor(const asio::any_io_executor& executor) {
  // Unwrapping keeps the new trace from being layered over the enclosing one. The type check comes
  // first because target() returns null for any other executor type.
  if (executor.target_type() == typeid(pipe::TraceExecutor)) {
    return executor.target<pipe::TraceExecutor>()->inner();
  }
  return executor;
}

// The availability map rebuilt from the preference "apps" when a window became visible.
asio::awaitable<void> refresh_availability(Host& host, const Value& request) {
  // The request is an object here: the caller comes this way only for "status", which
  // operation_text reads from objects alone.
  const Value* visible = request.find("uiVisible");
  if (visible == nullptr || !visible->is_bool()) co_return;
  std::vector<std::string> paths;
  {
    std::lock_guard lock(host.state_mutex);
    // The new flag is stored in both directions, but only the step from hidden to visible goes on.
    // Visible to visible and any change to hidden return here.
    const bool was = host.state.ui_visible;
    host.state.ui_visible = visible->as_bool();
    if (was || !visible->as_bool()) co_return;
    // The paths are copied so that the lock ends with this block. The examination runs as blocking
    // work, and a mutex held across the co_await would stall other users of the state and might be
    // unlocked on another thread.
    paths = host.state.preferences.apps;
  }
  auto examine = [&host, paths] {
    std::map<std::string, bool, std::less<>> map;
    for (const auto& path : paths) map[path] = host.hooks().path_examinable(path);
    return map;
  };
  auto map = co_await run_blocking(host, std::move(examine));
  std::lock_guard lock(host.state_mutex);
  // The whole map is replaced, so entries for paths no longer in the preference disappear.
  host.state.app_availability = std::move(map);
}

// Start records pass no duration and a null result; the code is filled in only for a failed
// result. The name goes through journal_action, so unrecognised request text is not copied into
// the record.
void journal_operation(Host& host, ServiceEventKind kind, std::string_view operation,
                       const std::optional<common::Uuid>& trace,
                       std::optional<std::uint64_t> duration, const common::Status* result) {
  auto record = host_event(host, kind, trace);
  record.action = std::string(journal_action(operation));
  record.durationMs = duration;
  if (result != nullptr && !result->ok()) {
    record.code = std::string(common::canonical_error_code(result->code()));
  }
  host.hooks().journal(std::move(record));
}

}  // namespace

common::Result<Value> parse_host_request(std::string_view text) {
  // The length is checked before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxHostRequestBytes) return common::make_error(kInvalidRequest, "too long");
  auto value = common::json::parse(text);
  if (!value) return common::make_error(kInvalidRequest, value.error().detail);
  if (!value->is_object()) return common::make_error(kInvalidRequest, "not an object");
  return std::move(value).value();
}

asio::awaitable<common::Result<Value>> process_request(HostCell& cell, const Value& request) {
  cell.start_journal();
  const std::string_view operation = operation_text(request);
  if (operation == "reportDiagnostics") co_return co_await report_diagnostics(cell, request);
  if (operation == "diagnostics") co_return co_await diagnostics_request(cell, request);
  // A request may arrive as a JSON value that never passed parse_host_request, so it is written
  // back to text to apply the same size limit. This precedes cell.get(), so an oversized request
  // does not create the host.
  std::string request_text;
  common::json::StringWriter writer(request_text);
  common::json::write_value(writer, request);
  if (request_text.size() > kMaxHostRequestBytes) {
    co_return common::make_error(kInvalidRequest, "too long");
  }
  auto created = co_await cell.get();
  if (!created) co_return created.error();
  Host& host = **created;
  // The operation's status is dropped: once the host exists, the caller gets an empty object
  // whether or not the operation succeeded.
  if (is_analytics(operation)) {
    (void)co_await run_operation(host, request);
    co_return Value::make_object({});
  }
  const bool status = operation == "status";
  // This comes before the operation and the snapshot so that both work from the updated visibility
  // and availability.
  if (status) co_await refresh_availability(host, request);
  const auto trace = co_await pipe::current_trace_id();
  const auto started = host.clock().monotonic_now();
  if (!status) {
    journal_operation(host, ServiceEventKind::operationStarted, operation, trace, std::nullopt,
                      nullptr);
  }
  const common::Status result = co_await run_operation(host, request);
  if (!status) {
    journal_operation(host, ServiceEventKind::operationFinished, operation, trace,
                      elapsed_ms(host.clock(), started), &result);
  }
  // A request that names no operation is refused as a whole.
  if (!result && result.code() == kInvalidRequest && !parse_host_operation(request)) {
    // The code alone does not decide. An "invalid_request" from an operation that does parse falls
    // through and is answered with the snapshot.
    co_return result.error();
  }
  // The finish record has been handed over by now, so the flush covers it before the quit reply
  // goes out. A failed flush does not change the reply.
  if (operation == "quit") {
    auto flush = [] { return connection::journal::flush_logs(); };
    (void)co_await run_blocking(host, std::move(flush));
  }
  // Three cases reach the snapshot: no override, the word "busy" for a refused operation, and an
  // override without a word after a successful quit.
  std::optional<ErrorOverride> override_error;
  if (!result && result.code() == "busy") {
    override_error = ErrorOverride{std::string("busy")};
  } else if (result && operation == "quit") {
    override_error = ErrorOverride{std::nullopt};
  }
  co_return co_await state_snapshot(host, std::move(override_error));
}

asio::awaitable<common::Result<Value>> handle_host_request(HostCell& cell, Value request) {
  const std::string operation(operation_text(request));
  const HostHooks& hooks = cell.hooks();
  const auto started = hooks.clock->monotonic_now();
  const auto executor = plain_executor(co_await asio::this_coro::executor);
  // Capturing by reference works because this coroutine's frame owns `request` and stays suspended
  // until the spawned task ends. The optional gives co_spawn a default-constructible value, which
  // Asio needs when it completes with an exception.
  auto run = [&cell, &request]() -> asio::awaitable<std::optional<common::Result<Value>>> {
    co_return co_await process_request(cell, request);
  };
  auto spawned =
      asio::co_spawn(pipe::with_new_trace(executor), std::move(run), asio::use_awaitable);
  auto outcome = co_await std::move(spawned);
  // The optional is filled on each normal return of the lambda; an exception would have been
  // rethrown by the co_await above.
  common::Result<Value> result = std::move(*outcome);

  bool failed = !result.ok();
  // A failed operation usually comes back as an ok result whose snapshot carries a non-null
  // "error", so that member decides. A "status" reply may show such an error without having failed
  // itself, so it counts as failed only when the result is an error.
  if (!failed && operation != "status" && !is_analytics(operation) && result->is_object()) {
    const Value* error = result->find("error");
    failed = error != nullptr && !error->is_null();
  }
  // Successful analytics requests go unrecorded; failed ones are still reported.
  if (!(is_analytics(operation) && result.ok())) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        hooks.clock->monotonic_now() - started);
    hooks.record_ipc_finished(operation, elapsed, failed);
  }
  if (!result) co_return result;
  // These replies are not snapshots, so no conflict findings are added or removed.
  if (is_analytics(operation) || operation == "reportDiagnostics" || operation == "diagnostics") {
    co_return result;
  }
  co_await attach_conflicts(hooks, *result);
  co_return result;
}

asio::awaitable<common::Result<Value>> handle_host_request(Value request) {
  co_return co_await handle_host_request(process_host_cell(), std::move(request));
}

}  // namespace ovrim::host

/*
 * Gathers diagnostics and forwards reports for a host cell that may not hold a host yet. A report
 * goes through a fresh token, a match of the subject against that token's user, and a POST of four
 * copied members. The host's own diagnostics read the account and then the state, each under its
 * own lock and before the first suspension, so no lock is held across a co_await. The journal is
 * read after that, and the service is asked last unless the request opts out.
 */
#include "host/core/diagnostics_requests.hpp"

#include <charconv>

#include "account/api_request.hpp"
#include "account/backend_exchange.hpp"
#include "account/endpoints.hpp"
#include "connection/journal/journal_pages.hpp"
#include "host/core/host_creation.hpp"

namespace ovrim::host {
namespace {

using common::json::Value;

constexpr std::string_view kUnavailable = "unavailable";
constexpr std::string_view kSignInRequired = "signInRequired";

// Appends without looking for an equal key, so callers must add each key once.
void add(common::json::Object& object, std::string_view key, Value value) {
  object.push_back({common::WipingString(key.data(), key.size()), std::move(value)});
}

// With both flags false and an empty excerpt this is also the placeholder for a helper that was
// skipped or did not answer.
Value log_section(bool available, bool truncated, std::string_view jsonl) {
  common::json::Object section;
  add(section, "available", Value::make_bool(available));
  add(section, "jsonl", text_value(jsonl));
  add(section, "truncated", Value::make_bool(truncated));
  return Value::make_object(std::move(section));
}

Value member_or_null(const Value& request, std::string_view key) {
  const Value* value = request.find(key);
  return value != nullptr ? *value : Value();
}

// The largest 64-bit value has 20 digits, so the 24-byte buffer cannot run out and the error of
// to_chars needs no check. No terminator is written; the end pointer sets the length.
std::string decimal(std::uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// The signed-in account, read under the vault lock.
void add_account(Host& host, common::json::Object& state) {
  account::BackendContext& backend = host.backend();
  std::lock_guard lock(backend.vault_lock);
  // Signed out, the three account keys are left out altogether rather than set to null.
  if (!backend.vault.session) return;
  const Session& session = *backend.vault.session;
  add(state, "subject", text_value(decimal(session.user_id)));
  add(state, "username", text_value(session.username.view()));
  // A session without a stored identity for its user still reports the account, with "deviceID"
  // null.
  const auto identity = backend.vault.identities.find(session.user_id);
  add(state, "deviceID",
      identity == backend.vault.identities.end()
          ? Value()
          : text_value(common::format_uuid(identity->second.id)));
}

// The state keys, only when the state lock is free at this moment.
void add_state(Host& host, common::json::Object& state) {
  std::unique_lock lock(host.state_mutex, std::try_to_lock);
  // When the lock is taken, all state keys are missing. A reader can thus tell a busy state from a
  // key that is present but null.
  if (!lock.owns_lock()) return;
  const HostState& s = host.state;
  add(state, "phase", text_value(phase_name(s.phase)));
  add(state, "desiredConnected", Value::make_bool(s.desired_connected));
  add(state, "countryRouting", Value::make_bool(s.preferences.country_routing));
  add(state, "protocolMode", text_value(protocol_mode_name(s.preferences.protocol_mode)));
  // A key the state object lacks is written as null, so the set of keys is the same whenever the
  // lock was obtained.
  for (const char* key : {"error", "setupState", "setupComplete", "helperInstalled",
                          "wireguardBackend", "activeTransport", "updateRequired"}) {
    const auto it = s.object.find(std::string_view(key));
    add(state, key, it == s.object.end() ? Value() : it->second);
  }
}

}  // namespace

asio::awaitable<common::Result<Value>> report_diagnostics(HostCell& cell, const Value& request) {
  // This shared pointer keeps the host, and with it the backend referred to below, alive across
  // the suspensions.
  const std::shared_ptr<Host> host = cell.existing();
  if (!host) co_return common::make_error(kSignInRequired, "no host");
  account::BackendContext& backend = host->backend();
  auto token_work = [&backend] { return account::fresh_access_token(backend, std::nullopt); };
  auto token = co_await run_blocking(*host, std::move(token_work));
  if (!token) co_return token.error();
  const Value* subject = request.find("subject");
  // The match is on exact text: for user 42 only the string "42" passes, not the number 42 or
  // "042". Comparing with the token's own user id ties the report to the account whose token is
  // about to be sent.
  if (subject == nullptr || !subject->is_string() ||
      subject->as_string() != decimal(token->user_id)) {
    co_return common::make_error(kSignInRequired, "subject");
  }
  std::string body;
  common::json::StringWriter writer(body);
  writer.begin_object();
  // Only these four members are copied, so "operation", "subject" and anything else in the request
  // stay out of the body.
  for (const char* key : {"installationID", "payload", "reason", "reportID"}) {
    writer.key(key);
    common::json::write_value(writer, member_or_null(request, key));
  }
  writer.end_object();
  // The body and backend are captured by reference and must outlive the work; both are held by
  // this coroutine, which waits for the result. The token is moved into the closure.
  auto send = [&backend, &body, token = std::move(token).value()] {
    auto http =
        account::make_request("POST", std::string(account::kBackendBaseUrl) + "/client/diagnostics",
                              "application/json", body);
    http.headers.push_back(account::bearer_header(token.token.view()));
    return account::send_exchange(backend, http);
  };
  const account::Exchange reply = co_await run_blocking(*host, std::move(send));
  // Only status 200 reaches the reader of the reply; a 204, for example, counts as "unavailable".
  if (!reply.replied || reply.status != 200) co_return common::make_error(kUnavailable, "report");
  co_return account::read_api_response(reply);
}

asio::awaitable<common::Result<Value>> diagnostics_request(HostCell& cell, const Value& request) {
  common::json::Object state;
  const std::shared_ptr<Host> host = cell.existing();
  if (host) {
    add_account(*host, state);
    add_state(*host, state);
  }
  const HostHooks& hooks = cell.hooks();
  DataFolder& folder = cell.folder();
  auto read_journal = [&folder]() -> common::Result<connection::journal::JournalSnapshot> {
    auto dir = folder.dir();
    if (!dir) return dir.error();
    return connection::journal::serve_journal_snapshot(*dir);
  };
  // The pool comes from the cell's hooks because there may be no host to run on.
  const auto client = co_await service::run_blocking(hooks.blocking, std::move(read_journal));
  if (!client) co_return common::make_error(kUnavailable, "host journal");
  Value helper = log_section(false, false, "");
  const Value* skip = request.find("skipHelper");
  // Only a boolean true skips the service; a missing member or the text "true" still asks it.
  if (skip == nullptr || !skip->is_bool() || !skip->as_bool()) {
    const pipe::Command ask{pipe::Diagnostics{}};
    auto reply = co_await hooks.service->send(ask);
    // A failed exchange or a reply without diagnostics does not fail the request; the empty
    // section stays.
    if (reply && reply->diagnostics) {
      helper = log_section(reply->diagnostics->available, reply->diagnostics->truncated,
                           reply->diagnostics->jsonl);
    }
  }
  common::json::Object answer;
  add(answer, "client", log_section(client->available, client->truncated, client->jsonl));
  add(answer, "helper", std::move(helper));
  add(answer, "state", Value::make_object(std::move(state)));
  co_return Value::make_object(std::move(answer));
}

}  // namespace ovrim::host

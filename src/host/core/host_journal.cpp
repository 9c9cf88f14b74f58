/*
 * Builds journal records for host operations and narrows free text to fixed words before it is
 * logged. An operation goes through the operation table and a phase through the list below, so
 * text outside them comes out as a placeholder word instead of reaching a record.
 */
#include "host/core/host_journal.hpp"

#include <array>

#include "connection/journal/journal.hpp"
#include "connection/journal/journal_vocabulary.hpp"

namespace ovrim::host {
namespace {

using namespace std::string_view_literals;

constexpr std::array kPhaseWords{
    "idle"sv,      "connecting"sv,   "restarting"sv,    "installing"sv, "rolledBack"sv,
    "setup"sv,     "disconnected"sv, "disconnecting"sv, "access"sv,     "failed"sv,
    "update"sv,    "downloading"sv,  "updating"sv,      "signedOut"sv,  "signingIn"sv,
    "connected"sv, "confirmed"sv,    "ready"sv,         "checking"sv};

}  // namespace

void start_host_journal(DataFolder& folder) {
  const auto dir = folder.dir();
  // A folder without a path starts no writer and reports nothing to the caller.
  if (dir) connection::journal::start_journal_writer(*dir / "logs", "client");
}

connection::journal::ServiceEvent host_event(const Host& host,
                                             connection::journal::ServiceEventKind kind,
                                             const std::optional<common::Uuid>& trace) {
  auto record = connection::journal::new_service_event(kind, host.clock());
  record.traceId = trace;
  // The trace doubles as the operation id, so the start and finish records of one request share
  // both.
  record.operationId = trace;
  return record;
}

std::string_view journal_action(std::string_view operation) {
  const auto known = operation_from_name(operation);
  return known ? operation_name(*known) : connection::journal::kUnknownWord;
}

std::string_view journal_phase(std::string_view phase) {
  return connection::journal::allowlist_token(phase, kPhaseWords);
}

}  // namespace ovrim::host

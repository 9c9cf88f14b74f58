/*
 * Builds journal records from a clock and the calling thread's trace and back-end scopes, and sets
 * back end, outcome and phase through exact allowlist lookups, so a word outside the tables
 * becomes "unknown".
 */
#include "connection/journal/service_event.hpp"

#include <chrono>
#include <utility>

namespace ovrim::connection::journal {

std::uint64_t wall_clock_ms(const common::Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  // Tested before the cast, since a negative count made unsigned would become a huge timestamp.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

ServiceEvent new_service_event(ServiceEventKind kind, const common::Clock& clock) {
  ServiceEvent record;
  record.timestampMs = wall_clock_ms(clock);
  record.event = kind;
  if (const auto trace = current_trace()) {
    record.traceId = trace;
    record.operationId = trace;
  }
  return tag_event_backend(std::move(record), current_backend());
}

ServiceEvent tag_event_backend(ServiceEvent record, const std::optional<BackendContext>& backend) {
  if (backend && backend->name) {
    record.backend = std::string(allowlist_token(*backend->name, backend_names()));
    record.backendAttempt = backend->attempt;
  } else {
    // Both fields are cleared together, so a retagged record cannot keep an old attempt number
    // without its name.
    record.backend.reset();
    record.backendAttempt.reset();
  }
  return record;
}

ServiceEvent set_event_outcome(ServiceEvent record, std::string_view word) {
  record.outcome = std::string(allowlist_token(word, outcome_words()));
  return record;
}

ServiceEvent set_event_phase(ServiceEvent record, std::string_view word) {
  record.phase = std::string(allowlist_token(word, journal_phase_words()));
  return record;
}

}  // namespace ovrim::connection::journal

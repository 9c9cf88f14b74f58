#pragma once
// One record of the service journal and the operations that build it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "connection/journal/journal_vocabulary.hpp"
#include "connection/journal/trace_scope.hpp"

namespace ovrim::connection::journal {

// Field names are the record's JSON keys. Text fields hold vocabulary words, never system text.
struct ServiceEvent {
  std::uint8_t schemaVersion = 1;
  std::uint64_t timestampMs = 0;  // wall clock at creation, ms since 1970 (0 before 1970)
  ServiceEventKind event = ServiceEventKind::heartbeat;
  // Written as null when absent.
  std::optional<std::string> action;  // the pipe or host operation
  std::optional<std::string> phase;   // the connection or update phase in force
  std::optional<std::string> code;    // an error-code word; written as "unknown" unless canonical
  std::optional<std::string> stage;   // a stage token (set it through `stage_name`)
  std::optional<common::Uuid> traceId;
  std::optional<common::Uuid> operationId;
  std::optional<std::uint64_t> durationMs;
  std::optional<std::int64_t> value;  // a count, process id, exit code or error number
  std::optional<std::string> outcome;
  // Left out when absent. `backendAttempt` is written exactly when `backend` is.
  std::optional<std::string> backend;
  std::optional<std::uint8_t> backendAttempt;
  std::optional<common::Uuid> probeId;
  std::optional<std::uint8_t> attempt;
  std::optional<std::int32_t> osCode;  // a Windows error number or a routing-core code
  std::optional<std::uint32_t> interfaceIndex;
  std::optional<std::uint32_t> routeMetric;
  std::optional<std::uint32_t> interfaceMetric;
  std::optional<std::uint8_t> prefixLength;
  std::optional<std::uint32_t> mtu;
  std::optional<std::uint32_t> childProcessId;
};

// Wall-clock milliseconds since 1970-01-01 UTC, rounded down; 0 for an earlier clock.
std::uint64_t wall_clock_ms(const common::Clock& clock);

// A new record of `kind` stamped with the clock's time, the trace in scope (as both `traceId` and
// `operationId`) and the back-end attempt in scope (its name normalised to a back-end name or
// "unknown"). Every other field is empty. Never fails.
ServiceEvent new_service_event(ServiceEventKind kind,
                               const common::Clock& clock = common::SystemClock::instance());

// A copy whose `backend` is the context's name normalised as above and whose `backendAttempt` is
// its attempt number; with no name, the copy has neither.
ServiceEvent tag_event_backend(ServiceEvent record, const std::optional<BackendContext>& backend);

// A copy whose `outcome` is the outcome word equal to `word`, or "unknown".
ServiceEvent set_event_outcome(ServiceEvent record, std::string_view word);

// A copy whose `phase` is the journal phase word equal to `word`, or "unknown".
ServiceEvent set_event_phase(ServiceEvent record, std::string_view word);

}  // namespace ovrim::connection::journal

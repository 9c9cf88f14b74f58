#pragma once
// The fixed vocabularies of the service journal. Records carry only these words (or "unknown"),
// numbers and identifiers, never text taken from the system, so excerpts of the journal can be
// handed to the desktop programs. Every comparison is an exact byte comparison.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ovrim::connection::journal {

inline constexpr std::string_view kUnknownWord = "unknown";

// What a record reports. Only the names are ever written.
enum class ServiceEventKind : std::uint8_t {
  processStarted,
  processStopped,
  operationStarted,
  operationFinished,
  stateChanged,
  routingStarted,
  routingExited,
  routingStopped,
  routingForcedStop,
  routingDiagnostic,
  networkCheck,
  routingConfiguration,
  routingLaunch,
  readinessProbe,
  dnsEnabled,
  healthFailed,
  logsDropped,
  heartbeat,
  nativeStage,
  apiResponse,
  tunnelDiagnostic,
  backendAttempt,
};

std::string_view event_kind_name(ServiceEventKind kind);

// The word of `table` equal to `text`, or "unknown".
std::string_view allowlist_token(std::string_view text, std::span<const std::string_view> table);

// Back-end names: "wireguard-nt", "vless-reality" and the two tokens naming the routing core's
// WireGuard back ends (the same tokens the configuration document carries).
std::span<const std::string_view> backend_names();
// The 13 outcome words of probe and step records.
std::span<const std::string_view> outcome_words();
// The 103 stage tokens of native steps.
std::span<const std::string_view> stage_tokens();
// The connection and update phases that `set_event_phase` lets through.
std::span<const std::string_view> journal_phase_words();
// Writer component names: "service" and "client".
std::span<const std::string_view> writer_component_names();

// What excerpts pass on: their event names, action words, phase words and component names.
std::span<const std::string_view> excerpt_event_names();
std::span<const std::string_view> excerpt_action_words();
std::span<const std::string_view> excerpt_phase_words();
std::span<const std::string_view> excerpt_component_names();

// The stage token equal to `text`, or "unknown". Producers set `stage` through it.
std::string_view stage_name(std::string_view text);
// The outcome word or back-end name equal to `text`, or "unknown".
std::string_view outcome_word(std::string_view text);
std::string_view backend_word(std::string_view text);

}  // namespace ovrim::connection::journal

#pragma once
// The service side of a diagnostics export: the service's diagnostics journal fetched page by page
// within fixed time and size budgets (or, from a service that cannot page, as one snapshot), and
// the service's status, gathered while the local collection runs.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "cli/service_view.hpp"
#include "common/json.hpp"
#include "diagnostics/export_state.hpp"
#include "pipe/client_timing.hpp"

namespace ovrim::cli {

inline constexpr std::uint32_t kMaxPageRequests = 265;
inline constexpr std::uint64_t kMaxPageBytes = 32768;
inline constexpr std::uint64_t kMaxJournalBytes = 2097152;
inline constexpr std::chrono::seconds kPagingBudget{12};
inline constexpr std::chrono::seconds kSnapshotBudget{4};

// The journal as one of: {"available":true,"truncated","jsonl"} (all or part of the pages),
// {"available":false,"reason":"invalidPage","truncated":true,"jsonl":""} (no usable page), the
// single snapshot with "legacy" true, or {"available":false,"reason",legacy:true}. Never fails.
asio::awaitable<common::json::Value> fetch_service_journal(ServicePort& service,
                                                           pipe::ClientTiming& timing);

struct ServiceDiagnostics {
  std::optional<diagnostics::ExportInput> collection;  // nothing when the collection failed
  common::json::Value helper;                          // the journal value
  common::json::Value helper_state;                    // the service's `NetworkView`
};

// Runs the collection, the journal fetch and the status query side by side and completes when all
// three have; none cancels another.
asio::awaitable<ServiceDiagnostics> fetch_service_diagnostics(
    asio::awaitable<std::optional<diagnostics::ExportInput>> collection, ServicePort& service,
    pipe::ClientTiming& timing);

}  // namespace ovrim::cli

#pragma once
// "diagnostics" and "diagnosticsPage": the service's journal handed out as an excerpt, or page by
// page of a larger excerpt. Both read only from a data folder that ordinary users cannot change,
// and the reading itself runs on the blocking pool.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/uuid.hpp"
#include "connection/journal/journal_snapshot.hpp"
#include "pipe/command.hpp"
#include "service/connection_tasks.hpp"
#include "service/dispatcher.hpp"

namespace ovrim::service {

// The journal reads, each taking the service data folder. Blocking.
using SnapshotRead =
    std::function<connection::journal::JournalSnapshot(const std::filesystem::path&)>;
using PageRead = std::function<connection::journal::JournalPage(
    const std::filesystem::path&, std::optional<common::Uuid>, std::uint64_t)>;

// The excerpt of the last 24 h, or the page of the process's paged excerpt.
SnapshotRead journal_snapshot_read();
PageRead journal_page_read();

// The service data folder (its code word on failure), which must be protected
// ("permissionDenied"); then the read on the blocking pool, whose failure gives "unavailable".
// The answer is a bare reply carrying the excerpt (diagnostics) or the page (diagnosticPage). A
// page that cannot be served is not a failure: it is the empty page.
asio::awaitable<DispatchResult> handle_diagnostics(Context context,
                                                   SnapshotRead read = journal_snapshot_read());
asio::awaitable<DispatchResult> handle_diagnostics_page(Context context,
                                                        pipe::DiagnosticsPage request,
                                                        PageRead read = journal_page_read());

}  // namespace ovrim::service

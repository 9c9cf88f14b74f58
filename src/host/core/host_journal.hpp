#pragma once
// The host's own diagnostics journal (component "client" in the data folder's "logs"): records
// stamped with the trace of the request being served, which the request's task carries.

#include <optional>
#include <string_view>

#include "common/uuid.hpp"
#include "connection/journal/service_event.hpp"
#include "host/core/host.hpp"
#include "host/data_folder.hpp"

namespace ovrim::host {

// Starts the process's journal writer on the data folder's "logs" folder as component "client",
// once per process. Without a data folder nothing is started.
void start_host_journal(DataFolder& folder);

// A new record of `kind`, with `trace` as its trace and operation id.
connection::journal::ServiceEvent host_event(const Host& host,
                                             connection::journal::ServiceEventKind kind,
                                             const std::optional<common::Uuid>& trace);

// The journal's word for an operation: its name when it is one of the host operations, else
// "unknown".
std::string_view journal_action(std::string_view operation);

// The journal's word for a phase text of the snapshot, or "unknown".
std::string_view journal_phase(std::string_view phase);

}  // namespace ovrim::host

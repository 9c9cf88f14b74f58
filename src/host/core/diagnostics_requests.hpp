#pragma once
// The two requests answered without an operation: a diagnostic report forwarded to the backend,
// and the host's own diagnostics (its journal, the service's journal, a short state summary).

#include <asio/awaitable.hpp>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::host {

class HostCell;

// POSTs the request's "reportID", "installationID", "reason" and "payload" (null when missing)
// to the backend under the signed-in account, whose user id the request's "subject" must name.
// Failures: "signInRequired", "unavailable", the token's and the reply's words.
asio::awaitable<common::Result<common::json::Value>> report_diagnostics(
    HostCell& cell, const common::json::Value& request);

// {"client", "helper", "state"}. Failure: "unavailable" when the host's journal cannot be read.
asio::awaitable<common::Result<common::json::Value>> diagnostics_request(
    HostCell& cell, const common::json::Value& request);

}  // namespace ovrim::host

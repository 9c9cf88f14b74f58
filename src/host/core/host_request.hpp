#pragma once
// The one entry of every request to the desktop host (pages, tray, state loop, agent endpoint):
// a trace id for the request's task, the request run and journaled, the admission of its
// operation, and the reply: the state snapshot, or an error word when the request itself is
// malformed.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "host/core/host.hpp"

namespace ovrim::host {

class HostCell;

// Requests whose JSON text is longer are refused.
inline constexpr std::size_t kMaxHostRequestBytes = 262144;

// A request as text: at most kMaxHostRequestBytes, one JSON object without repeated keys.
// Failure: "invalid_request".
common::Result<common::json::Value> parse_host_request(std::string_view text);

// The reply to one request, for the process's host (created on first use).
asio::awaitable<common::Result<common::json::Value>> handle_host_request(
    common::json::Value request);
// The same for the host of `cell`.
asio::awaitable<common::Result<common::json::Value>> handle_host_request(
    HostCell& cell, common::json::Value request);

// The request run inside its trace: journaled, admitted, answered with the snapshot, or one of
// the two diagnostics requests.
asio::awaitable<common::Result<common::json::Value>> process_request(
    HostCell& cell, const common::json::Value& request);

// Admits and runs the request's operation. The error word of a failed operation goes to the
// journal and into the snapshot; "invalid_request" when the operation cannot be read.
asio::awaitable<common::Status> run_operation(Host& host, const common::json::Value& request);

}  // namespace ovrim::host

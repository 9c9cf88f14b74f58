#pragma once
// The state snapshot: the reply to every host request and the payload of the "vpn-state" event.
// One JSON object, keys in ascending byte order, whose "revision" grows only when its content
// changes (or when a transient error replaced the stored one).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "host/core/host.hpp"

namespace ovrim::host {

// An error shown in one reply only, without being stored.
struct ErrorOverride {
  std::optional<std::string> error;  // none: JSON null
};

// Builds the snapshot in one hold of the state lock. Application paths the availability map does
// not know yet are examined first, outside the lock, on a blocking worker.
asio::awaitable<common::json::Value> state_snapshot(Host& host,
                                                    std::optional<ErrorOverride> override_error);

// The snapshot from the state as it stands, under the state lock the caller holds; a path the
// availability map does not know counts as not available and is not stored. A "stateChanged"
// record, when due, carries `trace`.
common::json::Value build_snapshot(Host& host, HostState& state,
                                   const std::optional<ErrorOverride>& override_error,
                                   const std::optional<common::Uuid>& trace = std::nullopt);

// A JSON array of these texts.
common::json::Value text_array(const std::vector<std::string>& items);

// Whether the policy the service last reported as applied (the state's "appliedCountryRouting",
// "appliedSites", "appliedHosts", "appliedApps"; a missing key reads as null) differs from
// `policy`, compared as JSON values, order included.
bool applied_policy_differs(const StateObject& object, const pipe::RoutingPolicy& policy);

// The compact JSON text of a reply, every object's keys in ascending byte order.
std::string reply_text(const common::json::Value& reply);

// The name shown for an application path: the text after the last backslash without a final
// ".exe" or ".EXE".
std::string app_display_name(std::string_view path);

}  // namespace ovrim::host

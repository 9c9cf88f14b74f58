#pragma once
// The host operations that change or test what the tunnel routes directly: countryRouting,
// siteAdd, siteRemove, siteManaged, siteOpen, siteCheck, appAdd and appRemove. Edits work on a
// copy of the preferences, are checked with the service's own rule-set builders, saved, and, while
// the tunnel is up, sent to the service as the new routing policy.

#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "host/core/host.hpp"
#include "host/core/host_operation.hpp"

namespace ovrim::host {

// What the operations need beyond the host. Both run on a blocking worker.
struct RoutingSeams {
  std::function<common::Result<std::string>(std::string_view path)> validate_app_path;
  // Opens a checked web address in the user's browser.
  std::function<common::Status(std::string_view url)> open_url;
};

// The real path check with the given way of opening addresses.
RoutingSeams system_routing_seams(std::function<common::Status(std::string_view)> open_url);

bool is_routing_operation(HostOperation operation);

// Runs one of the eight operations for an admitted request. Error words: "invalid_request",
// "busy", "splitRoutingDisabled", "tooManyApps", "serviceUnavailable", "invalid_response", and
// those of the path check, the rule-set builders, saving, the pipe and the service.
asio::awaitable<common::Status> run_routing_command(Host& host, const common::json::Value& request,
                                                    HostOperation operation,
                                                    const RoutingSeams& seams);

}  // namespace ovrim::host

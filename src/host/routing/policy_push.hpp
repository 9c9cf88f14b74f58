#pragma once
// Telling the service a new routing policy while the tunnel is up, and recording what it
// confirmed in the applied keys of the state ("appliedCountryRouting", "appliedSites",
// "appliedHosts", "appliedApps"), so the state shows the lists the service last confirmed.

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "host/core/host.hpp"
#include "pipe/records.hpp"

namespace ovrim::host {

// How the service's reply is judged. Both require a reply without "error", with "connected" true
// and with "policy" equal to the policy sent; they differ in the word of a reply with "error".
enum class PolicyReplyCheck {
  kCountryRouting,  // the service's error word, mapped
  kSitesAndApps,    // "serviceUnavailable"
};

// Sends "policy" (routing-policy version 5) and checks the reply. On success the applied keys
// take the policy's lists and `applied_country_routing`. Failure: the pipe's word, the mapped
// service error, or "serviceUnavailable"; the applied keys are then unchanged.
asio::awaitable<common::Status> push_routing_policy(Host& host, const common::Uuid& device_id,
                                                    const pipe::RoutingPolicy& policy,
                                                    PolicyReplyCheck check,
                                                    bool applied_country_routing);

}  // namespace ovrim::host

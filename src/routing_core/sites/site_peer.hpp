#pragma once
// The site peer: the routing core's physical path carries IPv4 only, so an IPv6 connection to a
// listed site that the router sends to "site-physical-v4" is first re-targeted to the site's
// public IPv4 address. When that cannot be done the route does not apply or the connection
// fails; it never leaves by an unguarded path.

#include <string_view>

#include <asio/awaitable.hpp>

#include "engine/core/context.hpp"
#include "engine/core/metadata.hpp"
#include "engine/core/route_rule.hpp"

namespace ovrim::routing_core {

inline constexpr std::string_view kSitePeerOutbound = "site-physical-v4";
inline constexpr std::chrono::milliseconds kSitePeerWaitLimit{2000};

// Prepares `flow` for the matched `rule` (a route to "site-physical-v4"): true when the flow's
// destination now is the site's IPv4 peer (the original destination kept as the flow's route
// original); false when the rule does not apply to the flow; an error fails the flow.
asio::awaitable<engine::Outcome<bool>> prepare_site_peer(engine::Context& ctx,
                                                         engine::FlowMetadata& flow,
                                                         const engine::RouteRule& rule);

// Registers the "site-candidates" rule-set factory and the router's site-peer hook in the
// context, before the engine is built.
void install_site_candidates(engine::Context& ctx);

}  // namespace ovrim::routing_core

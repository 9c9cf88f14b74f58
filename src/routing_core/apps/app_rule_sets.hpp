#pragma once
// Installs the routing core's process-based rule sets and controller routes into an engine
// context before the engine is built: the factories for the tags "apps" and "overlay-daemons"
// (whatever type the configuration gives them), sharing one process attribution, and the
// controller's "/apps", "/traffic/totals" and "/sites/check" routes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "engine/core/context.hpp"
#include "routing_core/apps/app_system.hpp"
#include "routing_core/apps/site_check.hpp"

namespace ovrim::routing_core {

// One probe of a site through an outbound, as the engine carries it out.
using SiteProbeFunction = std::function<asio::awaitable<std::string>(
    SiteProbes::Time deadline, const SiteUrl& url, const engine::IpAddress& address,
    std::string_view tag)>;

// The site check's engine work: the engine's name lookup and rule sets from the context, the
// runtime's timers, and `probe` for the probes (without one every probe is "failed").
std::shared_ptr<SiteProbes> engine_site_probes(engine::Context& ctx, SiteProbeFunction probe);

void install_app_rule_sets(engine::Context& ctx, std::shared_ptr<AppSystem> system);

// Both of the above with the shared attribution, and the controller routes.
void install_process_rules(engine::Context& ctx, SiteProbeFunction probe = {});

}  // namespace ovrim::routing_core

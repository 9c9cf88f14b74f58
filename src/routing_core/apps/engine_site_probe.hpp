#pragma once
// The site check's probes as the engine runs them: one GET of the URL through a named outbound of
// the running engine, judged by `classify_site`.

#include <functional>

#include "routing_core/apps/app_rule_sets.hpp"

namespace ovrim::engine {
class Engine;
}

namespace ovrim::routing_core {

// The path and query of a checked URL ("/" when it has none).
std::string site_url_target(const SiteUrl& url);

// Probes through the engine that `engine` returns when a check runs (the engine is built after
// the controller routes are installed); "failed" while there is none, on any probe error, and for
// https until a TLS client is given.
SiteProbeFunction engine_probe_function(std::function<engine::Engine*()> engine);

}  // namespace ovrim::routing_core

#pragma once
// The routes the routing core adds to the engine's controller, inside its authenticated group:
// GET "/apps" (the application rule set's status), GET "/traffic/totals" (the engine's byte
// totals) and POST "/sites/check" (one site tested through the tunnel and directly).

#include <memory>
#include <string>
#include <string_view>

#include "engine/controller/controller.hpp"
#include "engine/core/context.hpp"
#include "routing_core/apps/site_check.hpp"

namespace ovrim::routing_core {

// JSON text with <, > and & inside its texts written as \u003c, \u003e and \u0026 (they never
// occur outside texts), so a reply can be embedded in a page without being read as markup.
std::string html_safe_json(std::string_view json);

// A reply carrying `json` made safe as above.
engine::HttpResponse safe_json_reply(std::string json);

engine::HttpResponse app_status_reply(engine::Context& ctx);
engine::HttpResponse traffic_totals_reply(const engine::Controller& controller);

// Registers the three routes through the context's controller hooks; `probes` carries the site
// check's engine work.
void install_controller_routes(engine::Context& ctx, std::shared_ptr<SiteProbes> probes);

}  // namespace ovrim::routing_core

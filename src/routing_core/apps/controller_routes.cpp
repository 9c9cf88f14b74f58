/*
 * Adds the app status, traffic totals and site check routes to the engine's controller.
 * Installation leaves a hook in the context, and the routes are added when the controller runs it.
 * The status and totals handlers gather their numbers on each request, write them as JSON and pass
 * the text through an escaping step before replying. A missing source gives a 503 reply.
 */
#include "routing_core/apps/controller_routes.hpp"

#include "common/json.hpp"
#include "routing_core/apps/app_exclusions.hpp"

namespace ovrim::routing_core {

std::string html_safe_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

engine::HttpResponse safe_json_reply(std::string json) {
  return engine::HttpResponse::json(html_safe_json(json));
}

engine::HttpResponse app_status_reply(engine::Context& ctx) {
  std::shared_ptr<AppStatusSource> source;
  if (const auto sets = ctx.find<engine::RuleSetRegistry>()) {
    // The cast gives null both when no set has the tag and when the set offers no status, so one
    // check covers both.
    source = std::dynamic_pointer_cast<AppStatusSource>(sets->find(std::string(kAppsRuleSetTag)));
  }
  if (!source) return engine::HttpResponse::text(503, "unavailable");
  // One copy is taken and all fields are written from it.
  const AppStatus status = source->app_status();
  std::string out;
  common::json::StringWriter w(out);
  w.begin_object();
  w.key("digest").string(status.digest);
  w.key("entries").unsigned_integer(status.entries);
  w.key("lookupFailures").unsigned_integer(status.lookup_failures);
  w.key("matchedFlows").unsigned_integer(status.matched_flows);
  w.key("reloads").unsigned_integer(status.reloads);
  w.key("unmatchedFlows").unsigned_integer(status.unmatched_flows);
  w.end_object();
  return safe_json_reply(std::move(out));
}

engine::HttpResponse traffic_totals_reply(const engine::Controller& controller) {
  const engine::TrafficManager* traffic = controller.traffic();
  // The controller may have no traffic manager, so the pointer is tested before the totals are
  // read.
  if (traffic == nullptr) return engine::HttpResponse::text(503, "unavailable");
  std::string out;
  common::json::StringWriter w(out);
  w.begin_object();
  w.key("uploadTotal").unsigned_integer(traffic->upload_total());
  w.key("downloadTotal").unsigned_integer(traffic->download_total());
  w.end_object();
  return safe_json_reply(std::move(out));
}

namespace {

asio::awaitable<engine::HttpResponse> serve_app_status(engine::Controller* controller) {
  co_return app_status_reply(controller->context());
}

asio::awaitable<engine::HttpResponse> serve_traffic_totals(engine::Controller* controller) {
  co_return traffic_totals_reply(*controller);
}

}  // namespace

void install_controller_routes(engine::Context& ctx, std::shared_ptr<SiteProbes> probes) {
  // One checker is shared by every request and by each controller that runs the hook; the captured
  // pointers keep it alive after this function returns.
  auto checker = std::make_shared<SiteChecker>(std::move(probes));
  ctx.ensure<engine::ControllerHooks>()->extend.push_back(
      [checker](engine::RouteGroup& routes, engine::Controller& controller) {
        // The handlers outlive this call, so they copy a pointer to the controller. The controller
        // must stay alive as long as its routes can be served.
        engine::Controller* c = &controller;
        routes.add("POST", "/sites/check",
                   [checker](const engine::HttpRequest& r) { return checker->check(r); });
        routes.add("GET", "/apps", [c](const engine::HttpRequest&) { return serve_app_status(c); });
        routes.add("GET", "/traffic/totals",
                   [c](const engine::HttpRequest&) { return serve_traffic_totals(c); });
      });
}

}  // namespace ovrim::routing_core

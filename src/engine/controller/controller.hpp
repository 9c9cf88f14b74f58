#pragma once
// The engine's HTTP controller on a loopback port.
//
// Every request must carry "Authorization: Bearer <secret>" when a secret is configured; without
// it the controller answers 401 before any handler runs. Routes live in an authenticated group:
// the engine's own ("GET /connections": traffic totals and the open connections) come first, then
// the routes that additions register through the context's controller hooks when the controller
// is built. A browser origin listed in the configuration gets the cross-origin headers; no other
// origin does.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/wipe.hpp"
#include "engine/controller/http_server.hpp"
#include "engine/core/context.hpp"
#include "engine/core/options.hpp"
#include "engine/net/traffic.hpp"

namespace ovrim::engine {

using HttpHandler = std::function<asio::awaitable<HttpResponse>(const HttpRequest& request)>;

class RouteGroup {
 public:
  // Adds a route; an existing route of the same method and path keeps its handler.
  void add(std::string method, std::string path, HttpHandler handler);
  // The handler of the route, or nullptr; `path_known` tells whether any method has the path.
  const HttpHandler* find(const std::string& method, const std::string& path,
                          bool& path_known) const;

 private:
  std::map<std::pair<std::string, std::string>, HttpHandler> routes_;
};

class Controller;

// Called while the controller is built, after the engine's own routes were added.
struct ControllerHooks {
  std::vector<std::function<void(RouteGroup& authenticated, Controller& controller)>> extend;
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  static Outcome<std::shared_ptr<Controller>> create(Context& ctx, const ControllerOptions& options,
                                                     std::shared_ptr<TrafficManager> traffic);

  // Listens on the configured address and port and starts serving.
  Status start();
  void close();
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

  RouteGroup& authenticated() { return routes_; }
  // The engine's traffic accounting; nullptr when there is none.
  TrafficManager* traffic() const { return traffic_.get(); }
  Context& context() { return ctx_; }

  // Everything a request meets, from the origin check to the handler; the server calls this.
  asio::awaitable<HttpResponse> dispatch(const HttpRequest& request);

 private:
  Controller(Context& ctx, const ControllerOptions& options,
             std::shared_ptr<TrafficManager> traffic);
  bool authorised(const HttpRequest& request) const;
  void add_cors(const HttpRequest& request, HttpResponse& response) const;
  asio::awaitable<HttpResponse> connections(const HttpRequest& request);

  Context& ctx_;
  IpAddress address_;
  std::uint16_t port_ = 0;
  common::SecretString expected_authorization_;  // "Bearer " and the secret; empty: no secret
  std::vector<std::string> origins_;
  bool private_network_ = false;
  std::shared_ptr<TrafficManager> traffic_;
  RouteGroup routes_;
  std::shared_ptr<HttpServer> server_;
};

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace ovrim::engine

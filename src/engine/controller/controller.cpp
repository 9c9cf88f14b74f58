#include "engine/controller/controller.hpp"

#include <chrono>

#include "common/json.hpp"
#include "common/wipe.hpp"

namespace ovrim::engine {

void RouteGroup::add(std::string method, std::string path, HttpHandler handler) {
  routes_.emplace(std::make_pair(std::move(method), std::move(path)), std::move(handler));
}

const HttpHandler* RouteGroup::find(const std::string& method, const std::string& path,
                                    bool& path_known) const {
  path_known = false;
  for (const auto& [key, handler] : routes_) {
    if (key.second != path) continue;
    path_known = true;
    if (key.first == method) return &handler;
  }
  return nullptr;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Controller::Controller(Context& ctx, const ControllerOptions& options,
                       std::shared_ptr<TrafficManager> traffic)
    : ctx_(ctx),
      address_(options.listen_address),
      port_(options.listen_port),
      origins_(options.access_control_allow_origin),
      private_network_(options.access_control_allow_private_network),
      traffic_(std::move(traffic)) {
  if (!options.secret.empty()) {
    common::WipingString text("Bearer ");
    text.append(options.secret.data(), options.secret.size());
    expected_authorization_ = common::SecretString(std::string_view(text.data(), text.size()));
  }
}

Outcome<std::shared_ptr<Controller>> Controller::create(Context& ctx,
                                                        const ControllerOptions& options,
                                                        std::shared_ptr<TrafficManager> traffic) {
  std::shared_ptr<Controller> c(new Controller(ctx, options, std::move(traffic)));
  c->routes_.add("GET", "/connections",
                 [raw = c.get()](const HttpRequest& r) { return raw->connections(r); });
  if (auto hooks = ctx.find<ControllerHooks>()) {
    for (const auto& extend : hooks->extend) extend(c->routes_, *c);
  }
  return c;
}

Status Controller::start() {
  std::weak_ptr<Controller> weak = shared_from_this();
  server_ = std::make_shared<HttpServer>(
      ctx_.io(), [weak](const HttpRequest& r) -> asio::awaitable<HttpResponse> {
        auto self = weak.lock();
        if (!self) co_return HttpResponse::text(503, "unavailable");
        co_return co_await self->dispatch(r);
      });
  if (auto st = server_->listen(address_, port_); !st) {
    server_.reset();
    return st;
  }
  server_->start();
  return {};
}

void Controller::close() {
  if (server_) server_->close();
  expected_authorization_.clear();
}

bool Controller::authorised(const HttpRequest& request) const {
  if (expected_authorization_.empty()) return true;
  const auto given = request.header("authorization");
  return given && constant_time_equal(*given, expected_authorization_.view());
}

void Controller::add_cors(const HttpRequest& request, HttpResponse& response) const {
  const auto origin = request.header("origin");
  if (!origin) return;
  for (const auto& allowed : origins_) {
    if (allowed != *origin) continue;
    response.headers.emplace_back("Access-Control-Allow-Origin", allowed);
    response.headers.emplace_back("Vary", "Origin");
    if (request.method == "OPTIONS") {
      response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
      response.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
      if (private_network_ && request.header("access-control-request-private-network")) {
        response.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
      }
    }
    return;
  }
}

asio::awaitable<HttpResponse> Controller::dispatch(const HttpRequest& request) {
  HttpResponse response;
  if (request.method == "OPTIONS" && request.header("origin")) {
    response.status = 204;  // a preflight carries no credentials; only the listed origin is let on
  } else if (!authorised(request)) {
    response = HttpResponse::text(401, "unauthorized");
  } else {
    bool path_known = false;
    const HttpHandler* handler = routes_.find(request.method, request.path, path_known);
    if (handler != nullptr) {
      response = co_await (*handler)(request);
    } else {
      response = HttpResponse::text(path_known ? 405 : 404, path_known ? "method" : "notFound");
    }
  }
  add_cors(request, response);
  co_return response;
}

asio::awaitable<HttpResponse> Controller::connections(const HttpRequest&) {
  std::string out;
  common::json::StringWriter w(out);
  const auto list = traffic_ ? traffic_->connections() : std::vector<FlowSnapshot>{};
  w.begin_object().key("connections").begin_array();
  for (const auto& f : list) {
    const auto start =
        std::chrono::duration_cast<std::chrono::milliseconds>(f.start.time_since_epoch());
    w.begin_object();
    w.key("chains").begin_array().string(f.outbound).end_array();
    w.key("destination").string(f.destination);
    w.key("download").unsigned_integer(f.download);
    w.key("id").unsigned_integer(f.id);
    w.key("network").string(f.network);
    w.key("rule").string(f.rule);
    w.key("start").signed_integer(start.count());
    w.key("upload").unsigned_integer(f.upload);
    w.end_object();
  }
  w.end_array();
  w.key("downloadTotal").unsigned_integer(traffic_ ? traffic_->download_total() : 0);
  w.key("uploadTotal").unsigned_integer(traffic_ ? traffic_->upload_total() : 0);
  w.end_object();
  co_return HttpResponse::json(std::move(out));
}

}  // namespace ovrim::engine

/*
 * Builds the client and the requests for the controller on the loopback address. Both send
 * functions turn a ControllerRequest into the same HTTP request and differ only in whether the
 * body is returned whole or handed to a sink.
 */
#include "service/controller_client.hpp"

#include <string>

namespace ovrim::service {

namespace http = platform::http;

http::HttpResult<http::HttpClient> make_controller_client(std::chrono::milliseconds total) {
  http::ClientOptions options;
  options.proxy = http::ProxyMode::kNone;
  options.follow_redirects = false;
  options.allow_plain_http = true;
  options.limits.total = total;
  return http::HttpClient::create(options);
}

namespace {

http::HttpRequest controller_request(const ControllerRequest& request) {
  http::HttpRequest out;
  out.method = std::string(request.method);
  out.url = "http://127.0.0.1:" + std::to_string(request.port);
  out.url += request.path;
  common::WipingString bearer("Bearer ");
  bearer.append(request.secret.data(), request.secret.size());
  out.headers.push_back({"Authorization", common::SecretString({bearer.data(), bearer.size()})});
  // Comes after the header is built, since that reads this buffer, and covers the full capacity,
  // not just the bytes in use.
  common::secure_wipe(bearer.data(), bearer.capacity());
  // A body that is present but empty still gets the content type.
  if (request.json_body) {
    out.headers.push_back({"Content-Type", common::SecretString("application/json")});
    out.body.assign(request.json_body->begin(), request.json_body->end());
  }
  out.max_body_bytes = request.max_body_bytes;
  return out;
}

}  // namespace

http::HttpResult<http::HttpResponse> send_to_controller(const http::HttpClient& client,
                                                        const ControllerRequest& request) {
  return client.send(controller_request(request));
}

http::HttpResult<http::ResponseHead> send_to_controller(const http::HttpClient& client,
                                                        const ControllerRequest& request,
                                                        const http::ResponseSink& sink) {
  return client.send(controller_request(request), sink);
}

}  // namespace ovrim::service

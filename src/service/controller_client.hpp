#pragma once
// Requests to the routing core's controller on 127.0.0.1: plain HTTP, never through a proxy, no
// redirects, every request with the bearer secret.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/wipe.hpp"
#include "platform/http/http_client.hpp"

namespace ovrim::service {

// A client for the controller whose every exchange ends within `total`.
platform::http::HttpResult<platform::http::HttpClient> make_controller_client(
    std::chrono::milliseconds total);

struct ControllerRequest {
  std::string_view method = "GET";
  std::string_view path;  // "/apps", "/traffic/totals" ...
  std::uint16_t port = 0;
  std::string_view secret;
  // A JSON body; sent with the content type "application/json" when present.
  std::optional<std::string_view> json_body;
  // Longest body read; a longer one fails with "tooLarge" while it is read.
  std::optional<std::uint64_t> max_body_bytes;
};

// One exchange; the answer whole, whatever its status.
platform::http::HttpResult<platform::http::HttpResponse> send_to_controller(
    const platform::http::HttpClient& client, const ControllerRequest& request);
// One exchange streamed to `sink`, which sees the head before any body byte.
platform::http::HttpResult<platform::http::ResponseHead> send_to_controller(
    const platform::http::HttpClient& client, const ControllerRequest& request,
    const platform::http::ResponseSink& sink);

}  // namespace ovrim::service

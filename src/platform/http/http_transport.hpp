#pragma once
// What lies below the HTTP client: one exchange over libcurl or WinHTTP. The client has checked
// the request and merged its time limits before a transport sees it; the transport hands up the
// raw status, header lines and body bytes and enforces the time limits, redirects, proxy and
// certificate checks that only the library can.

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "platform/http/http_client.hpp"
#include "platform/http/http_url.hpp"

namespace ovrim::platform::http {

using HttpStatus = HttpResult<std::monostate>;

struct PreparedRequest {
  const HttpRequest& request;
  HttpUrl url;
  TimeLimits limits;  // the request's, falling back to the client's
};

class TransportSink {
 public:
  virtual ~TransportSink() = default;
  // Once per exchange, before any body byte, with `status` and `headers` of the final answer.
  virtual common::Status on_head(ResponseHead head) = 0;
  virtual common::Status on_body(std::span<const std::uint8_t> bytes) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange. An error returned by the sink ends it and is returned unchanged.
  virtual HttpStatus perform(const PreparedRequest& request, TransportSink& sink) const = 0;
};

// Implemented once per platform. Failure: "unavailable".
HttpResult<std::shared_ptr<Transport>> open_transport(const ClientOptions& options);

// Sets up the HTTP library's process-wide state (once; later calls do nothing). Callers that open
// transports only on threads of their own call it first on a long-lived thread: the library's
// set-up keeps state of the thread it runs on, which a detached thread still running at process
// exit would never release.
void prepare_transports();

}  // namespace ovrim::platform::http

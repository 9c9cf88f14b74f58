#pragma once
// One request to the backend or the sign-in server, its reply read under the body cap, and the
// reading of that reply as JSON.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/backend_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"
#include "platform/http/http_client.hpp"

namespace ovrim::account {

enum class BodyState {
  kComplete,
  kTooLarge,  // more than kMaxReplyBytes arrived; reading stopped there
  kBroken,    // the transfer failed after the reply's head
};

struct Exchange {
  bool replied = false;  // a reply head arrived
  int status = 0;
  std::vector<platform::http::ResponseHeader> headers;
  common::SecretBytes body;  // at most kMaxReplyBytes
  BodyState body_state = BodyState::kComplete;
  std::string failure;            // the HTTP layer's word when no reply arrived
  std::uint64_t duration_ms = 0;  // until the head arrived or the request failed

  const std::string* header(std::string_view name) const;
  // The Content-Type's media type is application/json (parameters allowed).
  bool is_json() const;
};

// Sends the request (whose own time limit, when set, applies) and reads the reply.
Exchange send_exchange(const BackendContext& context, const platform::http::HttpRequest& request);

// The reply's body as JSON (duplicate keys refused). Failures: "unavailable" (the transfer broke
// off), "invalid_response" (over kMaxReplyBytes, or not JSON).
common::Result<common::json::Value> read_api_response(const Exchange& reply);

// The "Authorization" header for an access token, built in wiping memory only.
platform::http::RequestHeader bearer_header(std::string_view access_token);

// A request with a JSON or form body.
platform::http::HttpRequest make_request(std::string_view method, std::string url,
                                         std::string_view content_type, std::string_view body_text);

}  // namespace ovrim::account

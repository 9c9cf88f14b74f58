#pragma once
// A reply of the backend or the sign-in server as it arrived, and its readers: the header lookup,
// the JSON media type, the body as JSON, and the error word of a refusal. They only read; the
// request that brings the reply is in backend_exchange.hpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The reply's body as JSON (duplicate keys refused). Failures: "unavailable" (the transfer broke
// off), "invalid_response" (over kMaxReplyBytes, or not JSON).
common::Result<common::json::Value> read_api_response(const Exchange& reply);

// The error word of a refused backend request from its JSON body: the "reason" text mapped by
// map_api_error unless that gives "unavailable", else the "code" text mapped the same way
// ("invalid_response" without one); a 5xx status is "unavailable" unless the word is "capacity" or
// "node_unavailable".
std::string_view api_error_word(const common::json::Value& body, int status);

}  // namespace ovrim::account

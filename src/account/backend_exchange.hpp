#pragma once
// One request to the backend or the sign-in server and its reply read under the body cap (the
// reply's readers are in api_replies.hpp).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/api_replies.hpp"
#include "account/backend_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"
#include "platform/http/http_client.hpp"

namespace ovrim::account {

// Sends the request (whose own time limit, when set, applies) and reads the reply.
Exchange send_exchange(const BackendContext& context, const platform::http::HttpRequest& request);

// The "Authorization" header for an access token, built in wiping memory only.
platform::http::RequestHeader bearer_header(std::string_view access_token);

// A request with a JSON or form body.
platform::http::HttpRequest make_request(std::string_view method, std::string url,
                                         std::string_view content_type, std::string_view body_text);

}  // namespace ovrim::account

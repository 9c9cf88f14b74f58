#pragma once
// Service requests described as JSON objects: the object becomes a service command, goes over the
// service pipe, and the reply comes back as a JSON object.

#include <asio/awaitable.hpp>

#include "cli/service_view.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::cli {

inline constexpr std::string_view kInvalidMessageWord = "invalidMessage";

// `request` is an object; its member "version" is dropped and the rest must be exactly one service
// command (refused with "invalidMessage", nothing sent). The answer is the reply's JSON form with
// its keys in ascending byte order; a failed exchange gives the service client's code word.
asio::awaitable<common::Result<common::json::Value>> service_request_json(
    ServicePort& service, common::json::Value request);

}  // namespace ovrim::cli

#pragma once
// How the desktop features reach the host: one request object in, the host's reply or its error
// word out, on the caller's runtime.

#include <asio/awaitable.hpp>

#include <functional>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::features {

using HostRequest =
    std::function<asio::awaitable<common::Result<common::json::Value>>(common::json::Value)>;

}  // namespace ovrim::features

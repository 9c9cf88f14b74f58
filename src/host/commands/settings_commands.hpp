#pragma once
// The connect and settings operations of the host commands.

#include <asio/awaitable.hpp>

#include <cstdint>

#include "common/json.hpp"
#include "common/result.hpp"
#include "host/commands/host_commands.hpp"

namespace ovrim::host {

asio::awaitable<common::Status> connect_operation(Host& host, const common::json::Value& request,
                                                  std::uint64_t generation);
asio::awaitable<common::Status> settings_operation(const CommandContext& context, Host& host,
                                                   const common::json::Value& request);

}  // namespace ovrim::host

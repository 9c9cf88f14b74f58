#pragma once
// The host operations that change the installation: setup (the service installed or repaired by
// its executable started elevated), uninstall (the uninstaller started elevated) and update (a
// verified offer handed to the service, or the download page when the service cannot take it).

#include <asio/awaitable.hpp>

#include <cstdint>

#include "common/result.hpp"
#include "host/commands/host_commands.hpp"

namespace ovrim::host {

asio::awaitable<common::Status> setup_operation(const CommandContext& context, Host& host,
                                                std::uint64_t generation);
asio::awaitable<common::Status> uninstall_operation(const CommandContext& context, Host& host);
asio::awaitable<common::Status> update_operation(const CommandContext& context, Host& host);

}  // namespace ovrim::host

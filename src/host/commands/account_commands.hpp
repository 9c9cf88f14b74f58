#pragma once
// The account, sign-in, cancel and device operations of the host commands.

#include <asio/awaitable.hpp>

#include <cstdint>

#include "common/json.hpp"
#include "common/result.hpp"
#include "host/commands/host_commands.hpp"

namespace ovrim::host {

// The browser opened on a new sign-in attempt, unless a session exists (then the account is read).
asio::awaitable<common::Status> start_sign_in(const CommandContext& context, Host& host,
                                              std::uint64_t generation, bool select_account);
asio::awaitable<common::Status> reopen_sign_in(const CommandContext& context, Host& host);
// cancelSignIn, cancelOnboarding and disconnect.
asio::awaitable<common::Status> cancel_operation(Host& host, HostOperation operation);
asio::awaitable<common::Status> revoke_operation(Host& host, const common::json::Value& request);

}  // namespace ovrim::host

#pragma once
// The host commands: the promo-code pre-step every operation runs first, and the table that runs
// each admitted operation (account, connection, settings, devices, links, setup, uninstall and
// updates) with one error word or success as its end.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>

#include "common/json.hpp"
#include "common/result.hpp"
#include "host/commands/shell_links.hpp"
#include "host/commands/update_check.hpp"
#include "host/core/host.hpp"

namespace ovrim::host {

inline constexpr std::size_t kMinPromoCodeLength = 6;
inline constexpr std::size_t kMaxPromoCodeLength = 64;
inline constexpr std::string_view kSystemSettingsTarget = "ms-settings:startupapps";

// What the commands reach beyond the host.
struct CommandContext {
  ShellSeams shell;
  UpdateFeed feed;
  // The routing-list operations (country routing, sites, applications); none: success.
  RunCommand routing_lists;
};

// The app's own context: the platform's shell, the built-in update feed.
CommandContext default_command_context();

// The host's "run_command" seam over `context` (empty shell seams completed).
RunCommand host_commands(CommandContext context);

// Runs one admitted operation after the pre-step.
asio::awaitable<common::Status> run_command(const CommandContext& context, Host& host,
                                            const common::json::Value& request,
                                            HostOperation operation, std::uint64_t generation);

// The pre-step: a "promoCode" text trimmed of white space and upper-cased (ASCII) becomes the
// preference "pendingPromo" (the empty text clears it) and is saved. Failure: "promo_format"
// (not empty and not 6 to 64 of "-", "_", digits and ASCII letters) or the save's word.
common::Status apply_promo_code(Host& host, const common::json::Value& request);

// Ends the session: the tunnel down, the wish to connect dropped and, unless quitting, the
// account's tokens revoked and the user signed out. Quitting keeps the session for the next start.
asio::awaitable<common::Status> sign_out(Host& host, bool quitting);

}  // namespace ovrim::host

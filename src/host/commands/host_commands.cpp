/*
 * Turns each operation into a call of the function that carries it out. host_commands completes
 * the shell seams and wraps the context in a callable, and each call of it goes to run_command.
 * There the promo code is applied first, then routing operations go to the context's routing_lists
 * and the others through one switch. An error from the promo code ends the command before the
 * operation starts.
 */
#include "host/commands/host_commands.hpp"

#include "host/backend/account_sync.hpp"
#include "host/commands/account_commands.hpp"
#include "host/commands/install_commands.hpp"
#include "host/commands/settings_commands.hpp"
#include "host/commands/shell_links.hpp"
#include "host/routing/routing_commands.hpp"

namespace ovrim::host {
namespace {

using Op = HostOperation;

std::string billing_url() {
  std::string url(kWebsiteBaseUrl);
  url.append("/billing");
  return url;
}

// The account is read again only after the code was redeemed; a refused code returns its own
// error.
asio::awaitable<common::Status> redeem_operation(Host& host, std::uint64_t generation) {
  auto redeemed = co_await redeem_promo(host);
  if (!redeemed) co_return redeemed;
  co_return co_await fetch_account(host, generation);
}

// The sign-out has to come first: with a session still there, start_sign_in would only read the
// account and open no browser. If the sign-out fails, no new attempt is made.
asio::awaitable<common::Status> switch_account(const CommandContext& context, Host& host,
                                               std::uint64_t generation) {
  auto signed_out = co_await sign_out(host, false);
  if (!signed_out) co_return signed_out;
  co_return co_await start_sign_in(context, host, generation, true);
}

}  // namespace

CommandContext default_command_context() {
  CommandContext context;
  context.shell = complete_shell_seams({});
  context.feed = default_update_feed();
  // Held by a shared pointer that the lambda below captures, so the seams outlive this function
  // and copies of the context use the same set.
  auto routing = std::make_shared<const RoutingSeams>(system_routing_seams(
      [shell = context.shell](std::string_view url) { return open_https_url(shell, url); }));
  context.routing_lists = [routing](Host& host, const common::json::Value& request, Op operation,
                                    std::uint64_t) -> asio::awaitable<common::Status> {
    // The captures live in the lambda object and not in the coroutine, so the callable must
    // outlive the awaitable it returned.
    co_return co_await run_routing_command(host, request, operation, *routing);
  };
  return context;
}

RunCommand host_commands(CommandContext context) {
  context.shell = complete_shell_seams(std::move(context.shell));
  // Copies of the returned callable share this one constant context.
  auto shared = std::make_shared<const CommandContext>(std::move(context));
  return [shared](Host& host, const common::json::Value& request, HostOperation operation,
                  std::uint64_t generation) -> asio::awaitable<common::Status> {
    co_return co_await run_command(*shared, host, request, operation, generation);
  };
}

asio::awaitable<common::Status> run_command(const CommandContext& context, Host& host,
                                            const common::json::Value& request, Op operation,
                                            std::uint64_t generation) {
  // Runs for routing operations and for those the switch leaves to its default as well. For
  // example, openBilling with the five-character code "abcde" ends in "promo_format" and opens
  // nothing.
  auto promo = apply_promo_code(host, request);
  if (!promo) co_return promo;
  if (is_routing_operation(operation)) {
    if (!context.routing_lists) co_return common::Status{};
    co_return co_await context.routing_lists(host, request, operation, generation);
  }
  switch (operation) {
    case Op::kSignIn:
      co_return co_await start_sign_in(context, host, generation, false);
    case Op::kSwitchAccount:
      co_return co_await switch_account(context, host, generation);
    case Op::kReopenSignIn:
      co_return co_await reopen_sign_in(context, host);
    // One function serves all three; it gets the operation because cancelSignIn keeps the saved
    // wish to connect.
    case Op::kCancelSignIn:
    case Op::kCancelOnboarding:
    case Op::kDisconnect:
      co_return co_await cancel_operation(host, operation);
    case Op::kSignOut:
      co_return co_await sign_out(host, false);
    case Op::kQuit:
      co_return co_await sign_out(host, true);
    case Op::kAdmit:
      co_return co_await fetch_account(host, generation);
    case Op::kRedeemPromo:
      co_return co_await redeem_operation(host, generation);
    case Op::kSetup:
      co_return co_await setup_operation(context, host, generation);
    case Op::kUninstall:
      co_return co_await uninstall_operation(context, host);
    case Op::kCheckUpdates:
      co_return co_await check_for_update(host, context.feed);
    case Op::kUpdate:
      co_return co_await update_operation(context, host);
    case Op::kConnect:
      co_return co_await connect_operation(host, request, generation);
    case Op::kSettings:
      co_return co_await settings_operation(context, host, request);
    case Op::kDevices:
      co_return co_await fetch_devices(host);
    case Op::kRevoke:
      co_return co_await revoke_operation(host, request);
    case Op::kOpenBilling:
      co_return open_trusted_link(context.shell, billing_url());
    case Op::kOpenSystemSettings:
      co_return shell_execute(context.shell, kSystemSettingsTarget);
    default:
      // status, the analytics reports, dismissRoutingNotice and restartComputer: their work is
      // the request entry's.
      co_return common::Status{};
  }
}

}  // namespace ovrim::host

/*
 * Carries out the operations that change who is signed in: storing a promo code, starting,
 * reopening or cancelling a sign-in, signing out and revoking a device. They share host.state,
 * which is read and written here under state_mutex. The lock is given up before a coroutine waits
 * or a link is opened. Preferences are changed and saved under one lock, and a failed save ends
 * the operation with its error.
 */
#include "host/commands/account_commands.hpp"

#include <algorithm>
#include <mutex>

#include "account/api_request.hpp"
#include "account/endpoints.hpp"
#include "account/sign_in.hpp"
#include "account/tokens.hpp"
#include "common/apps/unicode_lower.hpp"
#include "common/uuid.hpp"
#include "host/backend/account_sync.hpp"
#include "host/backend/provisioning.hpp"

namespace ovrim::host {
namespace {

namespace json = common::json;

// Lower-case letters are missing because the caller upper-cases first. The bytes of a non-ASCII
// letter in UTF-8 fail here too.
bool ascii_promo_character(char c) {
  return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

}  // namespace

common::Status apply_promo_code(Host& host, const json::Value& request) {
  const json::Value* given = request.find("promoCode");
  // A missing code or one that is not text is no error: the stored code stays and the operation
  // goes on.
  if (given == nullptr || !given->is_string()) return {};
  auto trimmed = app_paths::trim_unicode_white_space(given->as_string());
  if (!trimmed) return common::make_error("promo_format", "not UTF-8");
  std::string code(*trimmed);
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const bool length_ok = code.size() >= kMinPromoCodeLength && code.size() <= kMaxPromoCodeLength;
  // The empty text skips both checks so that it can clear the stored code. White space inside a
  // code is refused, since only the ends were trimmed.
  if (!code.empty() &&
      (!length_ok || !std::all_of(code.begin(), code.end(), ascii_promo_character))) {
    return common::make_error("promo_format");
  }
  std::lock_guard lock(host.state_mutex);
  host.state.preferences.pending_promo = std::move(code);
  return save_preferences(host.backend().folder(), host.state.preferences);
}

asio::awaitable<common::Status> start_sign_in(const CommandContext& context, Host& host,
                                              std::uint64_t generation, bool select_account) {
  if (account::has_session(host.backend())) co_return co_await fetch_account(host, generation);
  auto attempt = account::new_sign_in_attempt(select_account, host.clock());
  // Built before the attempt is moved into the state below.
  const std::string address = account::authorization_url(attempt);
  {
    // The attempt and the phase are in place before the browser opens; a failed open takes both
    // back.
    std::lock_guard lock(host.state_mutex);
    host.state.pending_sign_in = std::move(attempt);
    host.state.phase = HostPhase::kSigningIn;
  }
  auto opened = open_trusted_link(context.shell, address);
  if (!opened) {
    std::lock_guard lock(host.state_mutex);
    host.state.pending_sign_in.reset();
    host.state.phase = HostPhase::kSignedOut;
  }
  co_return opened;
}

asio::awaitable<common::Status> reopen_sign_in(const CommandContext& context, Host& host) {
  std::string address;
  {
    std::lock_guard lock(host.state_mutex);
    const auto& pending = host.state.pending_sign_in;
    if (!pending) co_return common::Status{};
    // A stale attempt is refused but stays pending.
    if (common::is_stale(pending->started, host.clock())) {
      co_return common::make_error(account::kAuthenticationTimedOut);
    }
    // Built from the stored attempt, so the browser gets the address of the same attempt again.
    // The local copy lets the lock go before the link is opened.
    address = account::authorization_url(*pending);
  }
  co_return open_trusted_link(context.shell, address);
}

asio::awaitable<common::Status> cancel_operation(Host& host, HostOperation operation) {
  // Only cancelSignIn keeps the saved wish to connect and leaves the tunnel alone; the other two
  // operations drop the wish and wait for the disconnect.
  const bool keeps_wish = operation == HostOperation::kCancelSignIn;
  {
    std::lock_guard lock(host.state_mutex);
    HostState& state = host.state;
    state.desired_connected = false;
    state.preferences.resume_after_update = false;
    if (!keeps_wish) state.preferences.desired_connected = false;
    state.pending_sign_in.reset();
    auto saved = save_preferences(host.backend().folder(), state.preferences);
    if (!saved) co_return saved;
    // A provisional phase for the time of the wait; derive_phase settles the final one below.
    state.phase =
        state_text(state.object, "username") ? HostPhase::kDisconnecting : HostPhase::kSignedOut;
  }
  if (!keeps_wish) {
    auto down = co_await wait_disconnected(host);
    if (!down) co_return down;
  }
  std::lock_guard lock(host.state_mutex);
  derive_phase(host.state);
  co_return common::Status{};
}

asio::awaitable<common::Status> sign_out(Host& host, bool quitting) {
  if (!quitting) refresh_enabled(host.analytics());
  // The tunnel comes down first: if that fails, the preferences and the session are left as they
  // were.
  auto down = co_await wait_disconnected(host);
  if (!down) co_return down;
  {
    std::lock_guard lock(host.state_mutex);
    HostState& state = host.state;
    state.desired_connected = false;
    state.preferences.resume_after_update = false;
    if (!quitting) {
      state.preferences.desired_connected = false;
      state.preferences.pending_promo.clear();
    }
    state.pending_sign_in.reset();
    auto saved = save_preferences(host.backend().folder(), state.preferences);
    if (!saved) co_return saved;
  }
  if (quitting) co_return common::Status{};
  auto revoke = [&backend = host.backend()] { return account::revoke_token(backend); };
  auto revoked = co_await run_blocking(host, std::move(revoke));
  // A failed revocation returns before the account keys are cleared, so the state still shows the
  // user as signed in.
  if (!revoked) co_return revoked;
  std::lock_guard lock(host.state_mutex);
  clear_account_keys(host.state.object);
  host.state.phase = HostPhase::kSignedOut;
  co_return common::Status{};
}

asio::awaitable<common::Status> revoke_operation(Host& host, const json::Value& request) {
  const json::Value* given = request.find("deviceID");
  std::optional<common::Uuid> device;
  if (given != nullptr && given->is_string()) device = common::parse_uuid(given->as_string());
  // A missing ID, one that is not text and a malformed one all end here with the same error.
  if (!device) co_return common::make_error("invalid_request", "deviceID");
  auto revoked = co_await revoke_device(host, *device);
  if (!revoked) co_return revoked.error();
  if (*revoked) {
    // This installation's own device: whatever is in flight for it is cancelled.
    host.generation.fetch_add(1);
    // Comes after the generation has moved on, so a waiter woken by it finds the new number.
    host.notifier.notify_all();
    {
      std::lock_guard lock(host.state_mutex);
      HostState& state = host.state;
      state.desired_connected = false;
      state.preferences.desired_connected = false;
      state.preferences.resume_after_update = false;
      auto saved = save_preferences(host.backend().folder(), state.preferences);
      if (!saved) co_return saved;
    }
    auto down = co_await wait_disconnected(host);
    if (!down) co_return down;
  }
  co_return co_await fetch_devices(host);
}

}  // namespace ovrim::host

/*
 * Finishes a sign-in under the operation lock and gives way to any newer operation. The redirect
 * path takes the code out of the pending attempt, exchanges it on a blocking worker, writes the
 * outcome to the host state and then settles the account. The generation read at the start is
 * compared again after the waits, because another operation may have moved it on meanwhile.
 * Mutexes are held only in short scopes that end before the next wait.
 */
#include "host/backend/sign_in_completion.hpp"

#include <optional>
#include <string>
#include <utility>

#include "account/api_request.hpp"
#include "account/tokens.hpp"
#include "host/backend/account_sync.hpp"
#include "host/core/host_codes.hpp"

namespace ovrim::host {
namespace {

// One place of the in-flight count, held until the completion ends however it ends.
class InFlight {
 public:
  explicit InFlight(Host& host) : host_(host) {
    // Waiters are woken after the count has gone up, so they see the new value.
    host_.in_flight.fetch_add(1);
    host_.notifier.notify_all();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { host_.in_flight.fetch_sub(1); }

 private:
  Host& host_;
};

void signed_out_with(HostState& state, std::optional<std::string_view> error) {
  state.phase = HostPhase::kSignedOut;
  if (error) {
    set_state_text(state.object, "error", *error);
  } else {
    set_state_null(state.object, "error");
  }
}

// The pending attempt's code, or nothing when the link is not for it; the attempt is taken out
// (with the code) or dropped (timed out, refused at the sign-in server) as the callback says.
std::optional<std::pair<account::SignInAttempt, common::SecretString>> take_code(
    Host& host, std::string_view link) {
  std::lock_guard lock(host.state_mutex);
  HostState& state = host.state;
  if (!state.pending_sign_in) return std::nullopt;
  auto code = account::parse_auth_callback(*state.pending_sign_in, link, host.clock());
  if (code) {
    std::pair<account::SignInAttempt, common::SecretString> taken{std::move(*state.pending_sign_in),
                                                                  std::move(code).value()};
    // Moving the attempt out leaves the optional engaged, so it has to be emptied for the link to
    // count only once.
    state.pending_sign_in.reset();
    return taken;
  }
  if (code.code() == "authenticationTimedOut") {
    state.pending_sign_in.reset();
    signed_out_with(state, code.code());
  } else if (code.code() == kCancelled) {
    state.pending_sign_in.reset();
    signed_out_with(state, std::nullopt);
  }
  return std::nullopt;
}

asio::awaitable<void> complete_redirect(Host& host, std::string_view link) {
  InFlight place(host);
  // Read before waiting for the lock, so an operation that moves the generation on during the wait
  // makes this link stale.
  const std::uint64_t generation = host.generation.load();
  auto turn = co_await host.operation_lock.lock();
  auto current = [&host, generation] { return host.generation.load() == generation; };
  if (!current()) co_return;
  auto taken = take_code(host, link);
  if (!taken) co_return;

  // Captures `taken` by reference, so it must stay alive until the blocking call has ended; the
  // code is dropped right after that.
  auto exchange = [&host, &taken, current] {
    return account::sign_in_with_code(host.backend(), taken->first, taken->second.view(), current);
  };
  auto user = co_await run_blocking(host, std::move(exchange));
  taken.reset();
  if (!user) {
    // A sign-in dropped for a newer operation leaves the state to that operation.
    if (user.code() == kCancelled) co_return;
    std::lock_guard lock(host.state_mutex);
    // Checked again under the state lock, so that a newer operation's state is not overwritten
    // with this failure.
    if (!current()) co_return;
    host.state.pending_sign_in.reset();
    signed_out_with(host.state, user.code());
    co_return;
  }
  {
    std::lock_guard lock(host.state_mutex);
    if (current()) {
      set_state_text(host.state.object, "username", user->username.view());
      host.state.phase = HostPhase::kDisconnected;
      host.state.desired_connected = false;
    }
  }
  // The exchange succeeded but a newer operation has taken over, so the session it stored is
  // removed again.
  if (!current()) {
    auto clear = [&backend = host.backend()] { return account::clear_session(backend); };
    (void)co_await run_blocking(host, std::move(clear));
    co_return;
  }
  co_await settle_account_after_sign_in(host, generation);
}

asio::awaitable<void> reopen(Host& host) {
  auto turn = co_await host.operation_lock.lock();
  bool signed_in = false;
  {
    std::lock_guard lock(host.backend().vault_lock);
    signed_in = host.backend().vault.session.has_value();
  }
  if (!signed_in) co_return;
  auto account = co_await fetch_account(host, host.generation.load());
  if (!account) co_await apply_account_state(host, account.code());
}

}  // namespace

// The coroutine keeps only the view, and the text is read after the wait for the lock, so the
// caller must keep it alive until completion.
asio::awaitable<void> complete_sign_in(Host& host, std::string_view link) {
  if (link == kOpenLink) {
    co_await reopen(host);
  } else {
    co_await complete_redirect(host, link);
  }
}

}  // namespace ovrim::host

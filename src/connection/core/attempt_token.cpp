/*
 * Lets a coroutine wait until its attempt is cancelled, by a shared generation counter moving on,
 * or runs out of time. advance() raises the counter and wakes the registered waiters;
 * poll_with_deadline() races such a wait against a timer and returns the word for the outcome. One
 * mutex covers both counter changes and the waiter list, so a change comes either before
 * registration, where the comparison sees it, or after, where the wake reaches the channel.
 */
#include "connection/core/attempt_token.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

namespace ovrim::connection {

// A waiter is woken through a buffered channel, so a wake that comes before the wait begins is
// kept, whichever thread gives it.
struct GenerationCell::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

asio::awaitable<bool> GenerationCell::wait_generation_change(std::uint64_t seen) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (value_.load() != seen) co_return true;
    waiters_.push_back(waiter);
  }
  // as_tuple returns an error, cancellation included, as a value; a throw here would skip the
  // removal below and leave the waiter in the list.
  auto [ec, unused] =
      co_await waiter->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
  }
  co_return !ec && value_.load() != seen;
}

std::uint64_t GenerationCell::advance() {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = value_.fetch_add(1) + 1;
  // try_send does not block, so it may run under the lock. A full buffer already holds a wake, so
  // its result does not matter.
  for (const auto& waiter : waiters_) (void)waiter->channel.try_send(asio::error_code{}, true);
  return now;
}

std::optional<std::string> token_state(const AttemptToken& token) {
  // Tested before the deadline, so an attempt that is both cancelled and late reports kCancelled.
  if (token.generation && token.generation->generation() != token.expected_generation) {
    return std::string(kCancelled);
  }
  if (token.clock->monotonic_now() >= token.deadline) return std::string(kConnectionTimedOut);
  return std::nullopt;
}

namespace {

bool coin() {
  // One engine per thread needs no lock.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

}  // namespace

asio::awaitable<std::string> poll_with_deadline(AttemptToken token) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (auto word = token_state(token)) co_return *word;
    asio::steady_timer timer(ex);
    // The clock is read again, so the deadline may have passed since the check; a negative wait
    // ends at once.
    timer.expires_after(token.deadline - token.clock->monotonic_now());
    auto expiry = [&timer]() -> asio::awaitable<void> {
      (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    };
    if (!token.generation) {
      co_await expiry();
      co_return std::string(kConnectionTimedOut);
    }
    auto change = [&token]() -> asio::awaitable<void> {
      (void)co_await token.generation->wait_generation_change(token.expected_generation);
    };
    // Neither side is always asked first.
    bool timed_out = false;
    // The || operator cancels the losing side and waits for it to finish, so the references to
    // `timer` and `token` outlive both lambdas.
    if (coin()) {
      auto won = co_await (expiry() || change());
      timed_out = won.index() == 0;
    } else {
      auto won = co_await (change() || expiry());
      timed_out = won.index() == 1;
    }
    // Otherwise the loop goes round and token_state() decides, so a wait that ended without a
    // change starts again.
    if (timed_out) co_return std::string(kConnectionTimedOut);
  }
}

}  // namespace ovrim::connection

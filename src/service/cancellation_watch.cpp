#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "service/connection_engine.hpp"

namespace ovrim::service {

std::optional<std::string> CancellationWatch::check() const {
  if (state->generation() != generation) return std::string("cancelled");
  if (timers->now() >= deadline) return std::string("connectionTimedOut");
  return std::nullopt;
}

asio::awaitable<std::string> wait_given_up(CancellationWatch watch) {
  if (auto word = watch.check()) co_return *word;
  const auto executor = co_await asio::this_coro::executor;
  // Named before the co_await: GCC 12 destroys temporaries made within a co_await expression
  // twice.
  auto change = asio::co_spawn(executor, watch.state->wait_generation_change(watch.generation),
                               asio::experimental::deferred);
  auto due = asio::co_spawn(executor, sleep_until(*watch.timers, watch.deadline),
                            asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(change), std::move(due));
  auto result = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)result;
  // The generation counts first: a change beside the deadline is a cancellation.
  if (auto word = watch.check()) co_return *word;
  co_return std::string("cancelled");
}

}  // namespace ovrim::service

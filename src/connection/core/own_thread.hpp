#pragma once
// Blocking work on a thread of its own whose wait the calling task can give up: when the wait is
// cancelled the task goes on at once and the work finishes on its own (it must own, or share,
// everything it touches).

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace ovrim::connection {

// The work's result, or none when the wait was cancelled. `T` is a small value type.
template <class T, class Work>
asio::awaitable<std::optional<T>> run_on_own_thread(Work work) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  std::thread([channel, work = std::move(work)]() mutable {
    (void)channel->try_send(asio::error_code{}, work());
  }).detach();
  auto [ec, value] =
      co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return value;
}

}  // namespace ovrim::connection

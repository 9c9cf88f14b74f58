#pragma once
// Blocking work on a thread of its own whose wait the calling task can give up: when the wait is
// cancelled the task goes on at once and the work finishes on its own (it must own, or share,
// everything it touches).

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "connection/core/foreign_handoff.hpp"

namespace ovrim::connection {

// The work's result, or none when the wait was cancelled. `T` is a small value type.
template <class T, class Work>
asio::awaitable<std::optional<T>> run_on_own_thread(Work work) {
  // The thread hands its result over only while the waiting task still exists and its runtime
  // is not shutting down: a given-up work may end after both are gone.
  struct Detach {
    std::shared_ptr<ForeignHandoff<T>> handoff;
    ~Detach() { handoff->disarm(); }
  };
  auto handoff = std::make_shared<ForeignHandoff<T>>();
  auto channel = handoff->arm(co_await asio::this_coro::executor);
  Detach detach{handoff};
  std::thread([handoff, work = std::move(work)]() mutable { handoff->send(work()); }).detach();
  auto [ec, value] =
      co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return value;
}

}  // namespace ovrim::connection

#pragma once
// Running a piece of the client's work under a deadline. When the deadline passes first, the work
// is cancelled and has unwound (its connection closed, its buffers wiped and released) before
// the caller goes on.

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "pipe/client_timing.hpp"

namespace ovrim::pipe {

namespace deadline_detail {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

}  // namespace deadline_detail

// The result of `work`, or nothing when `deadline` passed first (or the work failed with an
// exception, which is treated as a connection that broke off).
template <class T>
asio::awaitable<std::optional<T>> run_until(ClientTiming& timing, ClientTiming::Time deadline,
                                            asio::awaitable<T> work) {
  const auto executor = co_await asio::this_coro::executor;
  auto [order, work_error, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, deadline_detail::as_optional(std::move(work)),
                         asio::experimental::deferred),
          asio::co_spawn(executor, timing.wait_until(deadline), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0 || work_error) co_return std::nullopt;
  co_return std::move(result);
}

}  // namespace ovrim::pipe

#pragma once
// Runs blocking work (filtering transactions, file work, journal reads) on the blocking pool and
// lets the calling task wait for its result without holding a worker of the async runtime. The
// work runs to its end even when the waiting task is abandoned; it must therefore own (or share)
// everything it touches.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace ovrim::service {

// GCC 12 destroys a lambda (or any aggregate) temporary twice when it stands in a co_await
// full-expression. The job below is therefore named before it is handed over, and callers should
// name their work too: `auto work = [..] {..}; co_await run_blocking(pool, std::move(work));`.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(const asio::any_io_executor& blocking,
                                                          Work work) {
  using Result = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Result>) {
    auto job = [work = std::move(work)]() mutable -> asio::awaitable<void> {
      work();
      co_return;
    };
    co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
  } else {
    // The result travels inside an optional: the hand-over needs an empty state, which results
    // such as common::Result lack.
    auto job = [work = std::move(work)]() mutable -> asio::awaitable<std::optional<Result>> {
      co_return std::optional<Result>(work());
    };
    auto result = co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace ovrim::service

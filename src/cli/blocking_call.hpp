#pragma once
// Blocking work of the command-line client (collection, shell, HTTP, file work) runs on a blocking
// executor; the calling task waits for it without holding a worker of the runtime.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace ovrim::cli {

// The result of `work` run on `blocking`, or nothing when it ended with an exception. Callers name
// their work before the co_await (GCC 12 destroys a lambda temporary in that full-expression
// twice).
template <class Work>
asio::awaitable<std::optional<std::invoke_result_t<Work&>>> call_blocking(
    asio::any_io_executor blocking, Work work) {
  using Result = std::invoke_result_t<Work&>;
  auto job = [work = std::move(work)]() mutable -> asio::awaitable<std::optional<Result>> {
    co_return std::optional<Result>(work());
  };
  try {
    co_return co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace ovrim::cli

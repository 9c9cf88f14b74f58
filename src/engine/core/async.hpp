#pragma once
// Shorthands for the engine's coroutines on the runtime.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace ovrim::engine {

// Completion token that gives (error_code, results...) to the coroutine instead of throwing.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace ovrim::engine

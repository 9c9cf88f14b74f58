/*
 * Turns one early read into a result that peeks and later reads share. The first `peek` spawns
 * that read on the caller's executor; peeks and reads then wait on a timer whose cancellation says
 * it has finished. Reads drain the held bytes before they go to the inner connection again, so
 * order is kept.
 */
#include "engine/net/peeking_connection.hpp"

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "engine/core/async.hpp"

namespace ovrim::engine {

namespace {
inline constexpr std::size_t kPeekBytes = 16 * 1024;
}  // namespace

asio::awaitable<void> PeekingConnection::wait_first_read(
    std::chrono::steady_clock::duration limit) {
  // A cancel wakes only waits already pending, so one started after the read finished would last
  // the whole limit.
  if (first_->done) co_return;
  first_->signal.expires_after(limit);
  co_await first_->signal.async_wait(kAsTuple);
}

asio::awaitable<std::span<const std::uint8_t>> PeekingConnection::peek(
    std::chrono::milliseconds timeout) {
  if (!first_) {
    const auto executor = co_await asio::this_coro::executor;
    first_ = std::make_shared<FirstRead>(executor);
    // The reader shares ownership of the state and the inner connection, as it may still be
    // running after this object is gone.
    auto reader = [first = first_, inner = inner_]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> data(kPeekBytes);
      auto r = co_await inner->read_some(asio::buffer(data));
      data.resize(r.ec ? 0 : r.bytes);
      first->data = std::move(data);
      first->ec = r.ec;
      // Set after the data and before the cancel, so a woken waiter finds the result complete.
      first->done = true;
      first->signal.cancel();
    };
    asio::co_spawn(executor, reader, asio::detached);
  }
  co_await wait_first_read(timeout);
  if (!first_->done) co_return std::span<const std::uint8_t>();
  co_return std::span<const std::uint8_t>(first_->data.data() + first_->consumed,
                                          first_->data.size() - first_->consumed);
}

asio::awaitable<IoResult> PeekingConnection::read_some(asio::mutable_buffer buffer) {
  if (!first_) co_return co_await inner_->read_some(buffer);
  while (!first_->done) co_await wait_first_read(std::chrono::hours(24));
  // With 10 bytes held, a 4-byte buffer gets 4, 4 and then 2 over three calls.
  if (first_->consumed < first_->data.size()) {
    const std::size_t n = std::min(buffer.size(), first_->data.size() - first_->consumed);
    std::memcpy(buffer.data(), first_->data.data() + first_->consumed, n);
    first_->consumed += n;
    co_return IoResult{{}, n};
  }
  if (first_->ec) co_return IoResult{first_->ec, 0};
  co_return co_await inner_->read_some(buffer);
}

}  // namespace ovrim::engine

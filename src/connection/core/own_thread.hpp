#pragma once
// Blocking work on a thread of its own whose wait the calling task can give up: when the wait is
// cancelled the task goes on at once and the work finishes on its own (it must own, or share,
// everything it touches).

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace ovrim::connection {

// The work's result, or none when the wait was cancelled. `T` is a small value type.
template <class T, class Work>
asio::awaitable<std::optional<T>> run_on_own_thread(Work work) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
  // The thread hands its result over only while the waiting task still exists: the runtime the
  // channel belongs to may be gone by the time a given-up work ends.
  struct Handoff {
    std::mutex mutex;
    std::shared_ptr<Channel> channel;
  };
  struct Detach {
    std::shared_ptr<Handoff> handoff;
    ~Detach() {
      std::lock_guard lock(handoff->mutex);
      handoff->channel.reset();
    }
  };
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  auto handoff = std::make_shared<Handoff>();
  handoff->channel = channel;
  Detach detach{handoff};
  std::thread([handoff, work = std::move(work)]() mutable {
    T result = work();
    std::lock_guard lock(handoff->mutex);
    if (handoff->channel) (void)handoff->channel->try_send(asio::error_code{}, result);
  }).detach();
  auto [ec, value] =
      co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return value;
}

}  // namespace ovrim::connection

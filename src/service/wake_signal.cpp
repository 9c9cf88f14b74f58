/*
 * Keeps a pending signal as the single message that a channel of capacity 1 can buffer.
 */
#include "service/wake_signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace ovrim::service {

WakeSignal::WakeSignal(const asio::any_io_executor& executor) : channel_(executor, 1) {}

// A full buffer makes the send fail, which is ignored because a signal is already pending.
void WakeSignal::notify() { channel_.try_send(asio::error_code(), true); }

bool WakeSignal::try_take() {
  return channel_.try_receive([](asio::error_code, bool) {});
}

asio::awaitable<bool> WakeSignal::wait() {
  const auto [ec, signalled] =
      co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec && signalled;
}

}  // namespace ovrim::service

#include "host/core/operation_lock.hpp"

#include <asio/use_awaitable.hpp>

namespace ovrim::host {

void OperationLock::Guard::unlock() {
  if (lock_ == nullptr) return;
  // Emptying the place hands it straight to the first waiter, if any.
  (void)lock_->slot_.try_receive([](asio::error_code, bool) {});
  lock_ = nullptr;
}

asio::awaitable<OperationLock::Guard> OperationLock::lock() {
  co_await slot_.async_send(asio::error_code{}, true, asio::use_awaitable);
  co_return Guard(this);
}

std::optional<OperationLock::Guard> OperationLock::try_lock() {
  if (!slot_.try_send(asio::error_code{}, true)) return std::nullopt;
  return Guard(this);
}

}  // namespace ovrim::host

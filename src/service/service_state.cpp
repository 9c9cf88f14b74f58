/*
 * Sets up the shared state as disconnected and lets tasks wait for the connection generation to
 * move on.
 */
#include "service/service_state.hpp"

namespace ovrim::service {

ServiceState::ServiceState(bool protection_armed, std::shared_ptr<UpdateState> update_state)
    : update(update_state ? std::move(update_state) : std::make_shared<UpdateState>()),
      status(pipe::zero_reply("disconnected")),
      protection_armed(protection_armed) {}

std::uint64_t ServiceState::advance_generation() {
  const std::uint64_t next = generation_.fetch_add(1) + 1;
  // Notified only after the increment, so a woken waiter's check already sees the new value.
  change_.notify_all();
  return next;
}

asio::awaitable<bool> ServiceState::wait_generation_change(std::uint64_t seen) {
  co_return co_await change_.wait([this, seen] { return generation_.load() != seen; });
}

}  // namespace ovrim::service

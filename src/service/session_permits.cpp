/*
 * Counts free session slots in one atomic shared by the pool and its permits, so a permit can
 * still return its slot after the `SessionPermits` object is gone.
 */
#include "service/session_permits.hpp"

namespace ovrim::service {

SessionPermit& SessionPermit::operator=(SessionPermit&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void SessionPermit::release() {
  if (pool_) pool_->fetch_add(1);
  pool_.reset();
}

SessionPermits::SessionPermits(int count) : free_(std::make_shared<std::atomic<int>>(count)) {}

std::optional<SessionPermit> SessionPermits::try_take() {
  int free = free_->load();
  while (free > 0) {
    // A failed exchange reloads `free`, so the loop tests the fresh count and never takes it below
    // zero.
    if (free_->compare_exchange_weak(free, free - 1)) return SessionPermit(free_);
  }
  return std::nullopt;
}

}  // namespace ovrim::service

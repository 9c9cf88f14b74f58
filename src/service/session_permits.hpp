#pragma once
// The pipe sessions' permits: at most this many sessions run at once. A permit is taken without
// waiting and owned by its session, which returns it when it ends.

#include <atomic>
#include <memory>
#include <optional>

namespace ovrim::service {

inline constexpr int kMaxPipeSessions = 8;

class SessionPermit {
 public:
  SessionPermit(SessionPermit&& other) noexcept : pool_(std::move(other.pool_)) {}
  SessionPermit& operator=(SessionPermit&& other) noexcept;
  SessionPermit(const SessionPermit&) = delete;
  SessionPermit& operator=(const SessionPermit&) = delete;
  ~SessionPermit() { release(); }

  // Returns the permit; later calls do nothing.
  void release();

 private:
  friend class SessionPermits;
  explicit SessionPermit(std::shared_ptr<std::atomic<int>> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<std::atomic<int>> pool_;
};

class SessionPermits {
 public:
  explicit SessionPermits(int count = kMaxPipeSessions);

  // A permit when one is free; never waits.
  std::optional<SessionPermit> try_take();
  int available() const { return free_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> free_;
};

}  // namespace ovrim::service

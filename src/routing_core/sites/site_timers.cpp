/*
 * Implements alarms as a timer plus a remembered poke. Pokes are posted to the io context, so the
 * flag and the timer are changed there and not on the calling thread. The list of alarms holds
 * weak references, so an alarm lives only as long as its users.
 */
#include "routing_core/sites/site_timers.hpp"

#include <algorithm>

#include <asio/post.hpp>

#include "engine/core/async.hpp"

namespace ovrim::routing_core {
namespace {

// An alarm of a manual clock waits for its poke; this only bounds the underlying timer.
constexpr std::chrono::hours kPokeOnlyWait{24};

}  // namespace

SiteAlarm::SiteAlarm(asio::io_context& io, const common::Clock& clock, bool real_time)
    : io_(io), clock_(clock), real_time_(real_time), timer_(io) {}

asio::awaitable<void> SiteAlarm::wait_until(MonotonicTime deadline) {
  // A poke that came between two waits is used up here; cancelling an idle timer would have woken
  // nobody.
  if (poked_) {
    poked_ = false;
    co_return;
  }
  if (real_time_) {
    // A deadline already past is raised to zero.
    timer_.expires_after(
        std::max(deadline - clock_.monotonic_now(), std::chrono::steady_clock::duration::zero()));
  } else {
    timer_.expires_after(kPokeOnlyWait);
  }
  co_await timer_.async_wait(engine::kAsTuple);
  poked_ = false;
}

void SiteAlarm::poke() {
  // The captured pointer keeps the alarm alive until the handler has run.
  asio::post(io_, [self = shared_from_this()] {
    self->poked_ = true;
    self->timer_.cancel();
  });
}

SiteTimers::SiteTimers(asio::io_context& io, const common::Clock& clock, bool real_time)
    : io_(io), clock_(clock), real_time_(real_time) {}

std::shared_ptr<SiteAlarm> SiteTimers::alarm() {
  auto a = std::make_shared<SiteAlarm>(io_, clock_, real_time_);
  std::lock_guard lock(mutex_);
  // Dropping dead entries at each creation keeps the list from growing without end.
  std::erase_if(alarms_, [](const auto& w) { return w.expired(); });
  alarms_.push_back(a);
  return a;
}

void SiteTimers::poke_all() {
  std::vector<std::shared_ptr<SiteAlarm>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : alarms_) {
      if (auto a = w.lock()) live.push_back(std::move(a));
    }
  }
  for (const auto& a : live) a->poke();
}

}  // namespace ovrim::routing_core

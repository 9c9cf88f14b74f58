/*
 * Keeps a list of entries and the current time behind one mutex. start() adds an entry and
 * advance() adds to the time; fire_due_locked() then posts what is due to each entry's executor
 * and drops it from the list. The handle shares its entry with the list and takes it out when
 * cancelled or destroyed, so a caller who discards the handle also gives up a timer still waiting.
 */
#pragma once
// Timers for tests: time stands still until the test moves it, and moving it fires every timer
// that has come due, in the order of their due times.

#include <asio/post.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "service/timers.hpp"

namespace ovrim::service {

class ManualTimers final : public Timers {
 public:
  Time now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::unique_ptr<TimerHandle> start(Time due, const asio::any_io_executor& executor,
                                     std::function<void()> fire) override {
    auto entry = std::make_shared<Entry>(Entry{due, executor, std::move(fire), false});
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    // A timer whose time has already come is posted here, since otherwise it would wait for a
    // later call to fire it.
    if (due <= now_) fire_due_locked();
    return std::make_unique<Handle>(this, entry);
  }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    fire_due_locked();
  }

  // Timers waiting to fire.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // Whether a timer waits for exactly `due`.
  bool has_timer_due(Time due) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [due](const auto& e) { return e->due == due; });
  }

 private:
  struct Entry {
    Time due;
    asio::any_io_executor executor;
    std::function<void()> fire;
    bool cancelled;
  };

  class Handle final : public TimerHandle {
   public:
    Handle(ManualTimers* owner, std::shared_ptr<Entry> entry) : owner_(owner), entry_(entry) {}
    ~Handle() override { Handle::cancel(); }
    void cancel() override { owner_->cancel(entry_); }

   private:
    // Not owned: the ManualTimers must outlive its handles, whose destructors lock its mutex.
    ManualTimers* owner_;
    std::shared_ptr<Entry> entry_;
  };

  void cancel(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    entry->cancelled = true;
    entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
  }

  // The caller holds mutex_. The sort is stable, so timers with equal due times are posted in the
  // order they were started.
  void fire_due_locked() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const auto& a, const auto& b) { return a->due < b->due; });
    auto it = entries_.begin();
    for (; it != entries_.end() && (*it)->due <= now_; ++it) {
      asio::post((*it)->executor, std::move((*it)->fire));
    }
    entries_.erase(entries_.begin(), it);
  }

  mutable std::mutex mutex_;
  Time now_{std::chrono::hours(1)};
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace ovrim::service

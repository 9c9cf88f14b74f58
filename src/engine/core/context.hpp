#pragma once
// The engine's root context: the runtime, the clock, cancellation, and a registry of services by
// type. Every part of the engine and every addition to it finds what it shares through here: the
// registries of outbounds, rule sets and DNS transports, the observer of the host program, hooks.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "common/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/core/runtime.hpp"
#include "engine/core/wait_points.hpp"

namespace ovrim::engine {

class Context {
 public:
  explicit Context(Runtime& runtime, const common::Clock& clock = common::SystemClock::instance());
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Runtime& runtime() { return runtime_; }
  asio::io_context& io() { return runtime_.io(); }
  const common::Clock& clock() const { return clock_; }

  // Cancels the context: every task waiting in `wait_cancelled` wakes. Safe from any thread.
  // Waiting happens on the runtime's thread; the wake-up is posted there.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Returns once the context is cancelled (at once when it already is).
  asio::awaitable<void> wait_cancelled();

  // One service per type. `put` replaces an earlier one; `find` gives nullptr when none.
  template <class T>
  void put(std::shared_ptr<T> service) {
    std::lock_guard lock(mutex_);
    services_[std::type_index(typeid(T))] = std::move(service);
  }
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    const auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The service of this type, made with its default constructor on first use.
  template <class T>
  std::shared_ptr<T> ensure() {
    std::lock_guard lock(mutex_);
    auto& slot = services_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

  WaitMarkers& wait_markers() { return markers_; }
  FaultPlan& faults() { return faults_; }

  // A named stage of the engine: fails with an error tagged with the stage (and carrying the
  // planned system number) when the fault plan says so.
  Status stage_point(std::string_view stage);
  // Passes a wait point: when the fault plan hangs it there, waits until the context is
  // cancelled and fails.
  asio::awaitable<Status> pass_wait_point(WaitPoint p);

 private:
  Runtime& runtime_;
  const common::Clock& clock_;
  struct CancelState {
    explicit CancelState(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;  // touched only on the runtime's thread
  };
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<CancelState> cancel_state_;
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> services_;
  WaitMarkers markers_;
  FaultPlan faults_;
};

}  // namespace ovrim::engine

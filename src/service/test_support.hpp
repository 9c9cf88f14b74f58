#pragma once
// Helpers shared by the service's tests: a runtime of worker threads, waiting for an effect, and
// running one task to its end.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace ovrim::service::testing {

// A runtime with worker threads, stopped and joined when the test ends.
class TestRuntime {
 public:
  explicit TestRuntime(unsigned threads = 4) : guard_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~TestRuntime() { stop(); }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor strand() { return asio::make_strand(io_); }

  // Runs `work` on a strand of its own.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> work) {
    return asio::co_spawn(strand(), std::move(work), asio::use_future);
  }

  void stop() {
    guard_.reset();
    io_.stop();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

// Waits (in real time, up to `limit`) for an effect of work running elsewhere. Timing rules are
// never tested this way: the time they depend on comes from manual timers.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

// Runs `work` to its end on a runtime of its own thread.
template <class T>
T run_task(asio::awaitable<T> work) {
  asio::io_context io;
  auto result = asio::co_spawn(io, as_optional(std::move(work)), asio::use_future);
  io.run();
  return std::move(*result.get());
}

}  // namespace ovrim::service::testing

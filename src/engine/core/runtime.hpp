#pragma once
// The one asynchronous runtime of an engine: an io_context served by one thread until the runtime
// is destroyed. Engine objects are used on that thread; other threads hand work to it with `run`
// or by posting.

#include <future>
#include <optional>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace ovrim::engine {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  bool in_runtime_thread() const;

  // Runs a task on the runtime and waits for its result; for callers outside the runtime's
  // threads (a program's main thread, tests).
  template <class T>
  T run(asio::awaitable<T> task) {
    // Wrapped in an optional: the completion of a spawned task needs a default-constructible
    // result, which engine results are not.
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return *asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future).get();
  }
  void run(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace ovrim::engine

#pragma once
// Test support: the agent endpoint on the system's pipes of the running user, served by a thread
// of its own, with a host that always reports the same idle state, a hand-moved clock, and the
// standard-error lines kept.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipe/testing/manual_timing.hpp"
#include "tray/agent_endpoint.hpp"

namespace ovrim::tray::testing {

class EndpointRun {
 public:
  pipe::testing::ManualTiming timing;

  EndpointRun() {
    runner_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  ~EndpointRun() {
    io_.stop();
    runner_.join();
  }

  // Starts one more endpoint task on the runner.
  void start() {
    AgentEndpointDeps deps;
    deps.pipes = platform_agent_pipes();
    deps.host = [](common::json::Value) -> asio::awaitable<common::Result<common::json::Value>> {
      co_return *common::json::parse(R"({"phase":"disconnected","busy":false,"username":"u"})");
    };
    deps.timing = &timing;
    deps.app_exiting = &exiting_;
    deps.write_error = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    asio::post(io_, [this, deps = std::move(deps)]() mutable {
      asio::co_spawn(
          io_,
          [](AgentEndpointDeps d, std::atomic<int>& ended) -> asio::awaitable<void> {
            co_await run_agent_endpoint(std::move(d));
            ++ended;
          }(std::move(deps), ended_),
          asio::detached);
    });
  }

  // Endpoint tasks that have ended.
  int ended() const { return ended_.load(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::atomic<bool> exiting_{false};
  std::atomic<int> ended_{0};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  asio::io_context io_;
  std::thread runner_;
};

}  // namespace ovrim::tray::testing

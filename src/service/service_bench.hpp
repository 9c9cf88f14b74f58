#pragma once
// A running service loop for tests: `run_service` on a test runtime with manual timers, a
// recording status handle, counted work and a pipe the test chooses.

#include <asio/thread_pool.hpp>

#include <future>

#include "service/manual_timers.hpp"
#include "service/run_loop.hpp"
#include "service/test_fakes.hpp"
#include "service/test_support.hpp"

namespace ovrim::service::testing {

class ServiceBench {
 public:
  ServiceBench() { work->timers = &timers; }
  ~ServiceBench() { runtime.stop(); }

  void start() {
    RunServiceDeps deps;
    deps.reporter = &reporter;
    deps.notifications = notifications;
    deps.pipes = pipes;
    deps.work = work;
    deps.dispatcher = dispatcher;
    deps.timers = &timers;
    deps.caller_queries = caller_queries;
    deps.tasks = runtime.io().get_executor();
    deps.blocking = blocking.get_executor();
    deps.health_failed = [records = health](std::string_view code,
                                            std::optional<std::int64_t> value) {
      records->add(code, value);
    };
    result = runtime.spawn(run_service(std::move(deps)));
  }

  bool wait_running() {
    return eventually([&] { return status->reported(platform::ServiceRunState::kRunning); });
  }

  // Gives the stop notification and waits for the loop's end.
  std::optional<std::string> stop() {
    notifications->stop.signal();
    return result.get();
  }

  // Waits until the blocking pool has run everything posted before this call.
  void drain_blocking() {
    std::promise<void> done;
    asio::post(blocking, [&] { done.set_value(); });
    done.get_future().get();
  }

  asio::thread_pool blocking{1};
  ManualTimers timers;
  std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>();
  StatusReporter reporter{status};
  std::shared_ptr<ServiceNotifications> notifications = std::make_shared<ServiceNotifications>();
  std::shared_ptr<FakeWork> work = std::make_shared<FakeWork>();
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<HandlerTable>();
  std::shared_ptr<PipeServer> pipes;
  CallerQueriesFactory caller_queries = platform::pipe_caller_queries;
  std::shared_ptr<HealthRecords> health = std::make_shared<HealthRecords>();
  std::future<std::optional<std::string>> result;
  // Last, so that tasks it drops at the end go before the timers and fakes they use.
  TestRuntime runtime{4};
};

}  // namespace ovrim::service::testing

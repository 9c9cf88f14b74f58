/*
 * Runs one service lifetime, from the control handler's registration to the STOPPED report. The
 * calling thread goes through service_main in order: register, report START_PENDING, run the start
 * steps, then block in run_on_runtime while the run loop works on the worker threads. Controls
 * come in through the registered handler and reach the loop by way of the shared
 * ServiceNotifications. A failure travels back as an optional code word, which decides the stop
 * record and the exit code.
 */
#include "service/service_host.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <thread>
#include <vector>

#include "service/engine_work.hpp"
#include "service/service_dispatcher.hpp"
#include "service/service_events.hpp"
#include "service/tunnel_engine.hpp"

namespace ovrim::service {

namespace {

// Threads for blocking work (file and service-manager calls), apart from the runtime's workers.
constexpr std::size_t kBlockingThreads = 4;

// The service's multi-threaded async runtime with its blocking pool.
class Runtime {
 public:
  explicit Runtime(unsigned threads)
      : io_(static_cast<int>(threads)), guard_(io_.get_executor()), blocking_(kBlockingThreads) {
    try {
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
    } catch (...) {
      // No destructor runs for an object whose constructor threw, and destroying a joinable
      // std::thread ends the process, so the workers already started are joined here.
      shut_down();
      throw;
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shut_down(); }

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Tasks still running are abandoned at their next wait; blocking work that has started runs to
  // its end; this waits for both.
  void shut_down() {
    guard_.reset();
    io_.stop();
    for (auto& worker : workers_) {
      // Joined threads are no longer joinable, so the destructor's second call, after
      // run_on_runtime's own, passes over them.
      if (worker.joinable()) worker.join();
    }
    blocking_.stop();
    blocking_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

std::shared_ptr<ConnectionEngine> make_tunnel_engine(Runtime& runtime) {
  TunnelEngineOptions engine;
  engine.start_backend = routing_core_backends(runtime.blocking().get_executor());
  return std::make_shared<TunnelEngine>(std::move(engine));
}

unsigned worker_count(const ServiceOptions& options) {
  if (options.worker_threads != 0) return options.worker_threads;
  // hardware_concurrency may give 0 when the count is unknown; with no worker the run loop would
  // never run and done.get() would block for good.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Builds the runtime, runs the run loop on it to its end and shuts the runtime down.
std::optional<std::string> run_on_runtime(const ServiceOptions& options, StatusReporter& reporter,
                                          std::shared_ptr<ServiceNotifications> notifications) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(worker_count(options));
  } catch (...) {
    return std::string("serviceUnavailable");
  }
  RunServiceDeps deps;
  deps.reporter = &reporter;
  deps.notifications = std::move(notifications);
  deps.pipes =
      options.pipes ? options.pipes : make_platform_pipe_server(std::string(kServicePipeName));
  auto context = std::make_shared<CommandContext>(
      default_command_context(options.engine ? options.engine : make_tunnel_engine(*runtime),
                              runtime->io().get_executor(), runtime->blocking().get_executor()));
  // Set before the context is shared, so that the command handlers and the run loop go by the same
  // timers.
  context->timers = options.timers;
  deps.work = options.work ? options.work : std::make_shared<EngineServiceWork>(context);
  deps.dispatcher = options.dispatcher ? options.dispatcher : make_service_dispatcher(context);
  deps.timers = options.timers;
  deps.caller_queries = options.caller_queries;
  deps.tasks = runtime->io().get_executor();
  deps.blocking = runtime->blocking().get_executor();
  std::optional<std::string> failure;
  try {
    auto done = asio::co_spawn(asio::make_strand(runtime->io()), run_service(std::move(deps)),
                               asio::use_future);
    // Blocks the service's thread, which is not a runtime worker, until the loop ends; an
    // exception from the loop is rethrown here and becomes a code word.
    failure = done.get();
  } catch (...) {
    failure = "serviceUnavailable";
  }
  runtime->shut_down();
  return failure;
}

}  // namespace

void service_main(const ServiceOptions& options) {
  auto notifications = std::make_shared<ServiceNotifications>();
  // The handler owns a share of the notifications, since a control may arrive as soon as it is
  // registered, before the run loop exists.
  auto handle = options.register_handler(
      options.service_name, [notifications](std::uint32_t control, std::uint32_t event_type) {
        return handle_control(control, event_type, *notifications);
      });
  if (!handle) return;
  StatusReporter reporter(std::move(*handle));
  reporter.report(platform::ServiceRunState::kStartPending);  // a refused report is ignored

  auto steps = options.startup ? options.startup : make_system_startup_steps();
  auto failure = run_startup_steps(*steps);
  if (!failure) failure = run_on_runtime(options, reporter, notifications);

  // Recorded and flushed before the STOPPED report, since the process may end soon after it.
  record_process_stopped(failure);
  flush_service_journal();
  reporter.report(platform::ServiceRunState::kStopped, failure ? 1 : 0);
}

int run_as_service(const ServiceOptions& options) {
  const auto dispatched =
      platform::run_service_dispatcher(options.service_name, [&options] { service_main(options); });
  if (!dispatched) {
    std::fprintf(stderr, "%s\n", dispatched.code().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ovrim::service

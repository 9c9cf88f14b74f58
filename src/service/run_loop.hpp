#pragma once
// `run_service`: the body of the service. It builds the shared state, opens the service pipe,
// reports the service running and then waits, fairly, for five things: the stop notification,
// the resume notification, the 2 s tick, the 600 s tick and a client on the listening pipe
// instance. A client gets a session of its own (at most 8 at once; a ninth is closed unserved),
// after the next listening instance exists; a tick starts a status poll or an update
// reconciliation; a resume starts one poll 500 ms later. The loop never waits for a task it
// starts. On the stop notification it reports STOP_PENDING, makes every running task stale, waits
// for the engine-session lock behind every earlier holder and stops the engine session.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/service_pipe_server.hpp"
#include "service/control.hpp"
#include "service/dispatcher.hpp"
#include "service/service_events.hpp"
#include "service/service_work.hpp"
#include "service/session.hpp"
#include "service/status_reporter.hpp"
#include "service/timers.hpp"

namespace ovrim::service {

inline constexpr std::chrono::seconds kPollInterval{2};
inline constexpr std::chrono::seconds kReconcileInterval{600};
inline constexpr std::chrono::milliseconds kResumePollDelay{500};
inline constexpr std::chrono::milliseconds kFailedWaitPause{50};
inline constexpr std::chrono::milliseconds kFirstRetryDelay{50};
inline constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

// Where the loop gets its listening pipe instances.
class PipeServer {
 public:
  virtual ~PipeServer() = default;
  virtual common::Result<std::unique_ptr<platform::PipeInstance>> create_instance(
      const asio::any_io_executor& strand, bool first) = 0;
};

// The system's pipe of that name.
std::shared_ptr<PipeServer> make_platform_pipe_server(std::string pipe_name);

struct RunServiceDeps {
  StatusReporter* reporter = nullptr;  // outlives the run
  std::shared_ptr<ServiceNotifications> notifications;
  std::shared_ptr<PipeServer> pipes;
  std::shared_ptr<ServiceWork> work;
  std::shared_ptr<Dispatcher> dispatcher;
  Timers* timers = &runtime_timers();  // outlives the run
  CallerQueriesFactory caller_queries = platform::pipe_caller_queries;
  asio::any_io_executor tasks;     // the runtime: sessions and polls run there
  asio::any_io_executor blocking;  // where blocking work runs
  // Where "healthFailed" records go: the code word and the value.
  std::function<void(std::string_view, std::optional<std::int64_t>)> health_failed =
      record_health_failed;
};

// Runs on a strand of the runtime. Gives nothing after an orderly stop, or the code word that
// ended the service.
asio::awaitable<std::optional<std::string>> run_service(RunServiceDeps deps);

}  // namespace ovrim::service

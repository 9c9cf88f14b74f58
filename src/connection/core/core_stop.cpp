// Stopping the routing core: its stop signal is the end of its standard input; a core that does
// not end in time is terminated, and the stop is complete only once its interface has gone.

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "connection/core/core_records.hpp"
#include "connection/core/core_session.hpp"
#include "connection/core/core_start_parts.hpp"
#include "platform/dns_cache.hpp"
#include "platform/tun/interface_lookup.hpp"
#include "service/blocking_work.hpp"

namespace ovrim::connection {
namespace {

using journal::ServiceEventKind;

constexpr std::string_view kCleanupFailed = "cleanupFailed";

common::Error cleanup_failed() { return common::make_error(kCleanupFailed); }

// The blocking wait runs on the pool so that the runtime's threads stay free. The child is
// captured by reference and must outlive the wait, which holds because the callers await the
// result.
asio::awaitable<platform::WaitResult> wait_exit(const CoreRuntime& runtime, CoreChild& child,
                                                std::chrono::milliseconds limit) {
  auto wait = [&child, limit] { return child.process.wait(limit); };
  co_return co_await service::run_blocking(runtime.blocking, std::move(wait));
}

// Waits for the process to end, terminating it after the grace period.
asio::awaitable<common::Status> end_process(const CoreRuntime& runtime, CoreChild& child,
                                            const CoreRecorder& recorder) {
  const auto first = co_await wait_exit(runtime, child, runtime.timings.exit_wait);
  // A failed wait says nothing about whether the process still runs, so the stop gives up here
  // without terminating it.
  if (first.outcome == platform::WaitOutcome::kFailed) co_return cleanup_failed();
  if (first.outcome == platform::WaitOutcome::kEnded) {
    auto code = child.process.exit_code();
    // A non-zero exit code is journalled but the stop still succeeds, since the process has ended.
    // Zero or an unreadable code leaves no record.
    if (code && *code != 0) {
      auto e = recorder.event(ServiceEventKind::routingExited);
      // A code with the top bit set turns negative: 0xC0000005 is recorded as -1073741819.
      e.value = static_cast<std::int32_t>(*code);
      recorder.record(std::move(e));
    }
    co_return common::Status{};
  }
  recorder.record(ServiceEventKind::routingForcedStop);
  if (child.process.terminate(1) != platform::kErrorSuccess) co_return cleanup_failed();
  // Termination may finish only after the call returns, so the end is waited for again. With the
  // default times both waits together last at most 15 seconds.
  const auto second = co_await wait_exit(runtime, child, runtime.timings.forced_exit_wait);
  if (second.outcome != platform::WaitOutcome::kEnded) co_return cleanup_failed();
  co_return common::Status{};
}

// Looks first and pauses afterwards, so an interface that has already gone costs no delay. The
// default 80 checks mean up to 81 looks with 80 pauses of 100 ms, about 8 seconds plus the time of
// the lookups.
asio::awaitable<common::Status> wait_interface_gone(const CoreRuntime& runtime,
                                                    const std::string& name) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (unsigned check = 0;; ++check) {
    auto ask = [probe = runtime.interface_gone, name]() -> std::optional<bool> {
      if (probe) return probe(name);
      return platform::tun::tunnel_interface_gone(name);
    };
    const std::optional<bool> gone =
        co_await service::run_blocking(runtime.blocking, std::move(ask));
    // None means the table could not be read, which must not pass for an interface that has gone.
    if (!gone) co_return cleanup_failed();
    if (*gone) co_return common::Status{};
    // Tested after the look, so a limit of 0 still allows one look.
    if (check == runtime.timings.interface_checks) co_return cleanup_failed();
    pause.expires_after(runtime.timings.interface_interval);
    (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<common::Status> stop_routing_core(const CoreRuntime& runtime,
                                                  CoreSession& session) {
  if (CoreSessionAccess::stopped(session)) co_return common::Status{};
  // Set before the first suspension, so a second call returns success at once and repeats nothing,
  // even while the first is still running or after it failed.
  CoreSessionAccess::stopped(session) = true;
  const CoreRecorder recorder = make_recorder(runtime, session.operation_id(), session.backend());
  recorder.record(ServiceEventKind::routingStopped);
  if (auto& guard = CoreSessionAccess::guard(session)) {
    // Only a raw pointer goes to the pool; the session keeps owning the guard, so it must stay
    // alive until this coroutine ends.
    auto shut = [g = guard.get()] { shutdown_split_guard(g); };
    co_await service::run_blocking(runtime.blocking, std::move(shut));
  }
  CoreChild& child = CoreSessionAccess::child(session);
  // Dropping the input ends the core's standard input, its signal to stop. Without this step
  // end_process would wait out the whole grace period and then terminate the core.
  child.input.reset();
  if (auto s = co_await end_process(runtime, child, recorder); !s) co_return s;
  if (auto s = co_await wait_interface_gone(runtime, session.interface_name()); !s) co_return s;
  // Reached only when the process has ended and the interface has gone; an earlier failure returns
  // without flushing.
  if (runtime.flush_dns) {
    runtime.flush_dns();
  } else {
    platform::flush_dns_cache();
  }
  co_return common::Status{};
}

}  // namespace ovrim::connection

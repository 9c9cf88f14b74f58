// The routing core started and stopped by the service's own code, in a network namespace of its
// own (run as root): start_routing_core until "ready", and stop_routing_core until the core's
// interface has gone. Both are timed per iteration (manual time); the other half runs untimed.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "connection/config/test_fixtures.hpp"
#include "connection/core/core_session.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/testing/temp_folder.hpp"
#include "tests/support/netns.hpp"

namespace {

using namespace ovrim;
using namespace ovrim::connection;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The environment both benchmarks share: a temporary root folder, a network namespace, two io
// threads and a blocking pool. start() and stop() turn the service's coroutines into blocking
// calls for the benchmark thread.
struct Machine {
  Machine() {
    platform::ignore_broken_pipe_signal();
    ::setenv("OVRIM_ROOT", root.path().c_str(), 1);
    // Entered before any thread is created: on Linux a new thread inherits its creator's network
    // namespace, so the io threads and the pool begin inside this one.
    scope.emplace(ns);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    blocking.emplace(2);
    fs::create_directories(program.parent_path());
    fs::create_directories(root.path() / "ProgramData");
    fs::copy_file(OVRIM_VELMORA_PATH, program);
    // Sets mode 0755 on the copy, whatever mode the built program had.
    fs::permissions(program,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    runtime.runtime = io.get_executor();
    runtime.blocking = blocking->get_executor();
    // Journal events are dropped and every uplink counts as available, so neither enters the
    // measurement.
    runtime.submit = [](journal::ServiceEvent) {};
    runtime.uplink_available = [](const Uplink&, const common::IpAddress&) { return true; };
  }
  ~Machine() {
    // stop() makes run() return even with operations still pending. The threads are joined before
    // the members they use are destroyed.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    blocking->join();
  }

  CoreStartRequest request() {
    CoreStartRequest r;
    r.uplink.name = "up0";
    r.uplink.local_address = connection::testing::ip("192.0.2.5");
    r.routing_folder = root.path() / "ProgramData" / "routing";
    r.core_program = program;
    r.attempt = connection::testing::attempt_of(AdapterKind::vlessReality);
    // The deadline counts from this call, so each start gets its own 120 seconds.
    r.token.deadline = Clock::now() + std::chrono::seconds(120);
    return r;
  }

  std::unique_ptr<CoreSession> start() {
    using Started = common::Result<std::unique_ptr<CoreSession>>;
    // co_spawn default-constructs the result when the coroutine throws, and the optional makes
    // that possible whatever Result itself allows.
    auto job = [this]() -> asio::awaitable<std::optional<Started>> {
      co_return co_await start_routing_core(runtime, request());
    };
    // get() blocks until an io thread has finished the coroutine, so calling this from an io
    // thread would tie up one of the two.
    auto started = std::move(*asio::co_spawn(io, std::move(job), asio::use_future).get());
    if (!started.ok()) {
      std::fprintf(stderr, "start: %s\n", started.code().c_str());
      return nullptr;
    }
    return std::move(started).value();
  }

  bool stop(CoreSession& session) {
    return asio::co_spawn(io, stop_routing_core(runtime, session), asio::use_future).get().ok();
  }

  // Order matters here: `program` is built from `root`, and `work` from `io`. Destruction runs in
  // reverse, so the scope goes before its namespace and the folder goes last.
  platform::testing::TempFolder root;
  fs::path program = root.path() / "Program Files" / "OvrimVPN" / "velmora";
  ovrim::testing::NetNamespace ns{"bench"};
  std::optional<ovrim::testing::NamespaceScope> scope;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::optional<asio::thread_pool> blocking;
  CoreRuntime runtime;
};

// Built on first use and kept until exit, so the set-up is paid once and stays outside the timed
// spans.
Machine& machine() {
  static Machine m;
  return m;
}

void BM_StartToReady(benchmark::State& state) {
  Machine& m = machine();
  if (!m.ns.ok()) return state.SkipWithError("needs root and network namespaces");
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto session = m.start();
    const auto end = Clock::now();
    if (!session) return state.SkipWithError("start failed");
    // Only the start is reported. The stop below is untimed, but it must succeed so that the next
    // iteration starts with no core running.
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    if (!m.stop(*session)) return state.SkipWithError("stop failed");
  }
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_StopToInterfaceGone(benchmark::State& state) {
  Machine& m = machine();
  if (!m.ns.ok()) return state.SkipWithError("needs root and network namespaces");
  for (auto _ : state) {
    auto session = m.start();
    if (!session) return state.SkipWithError("start failed");
    const auto begin = Clock::now();
    const bool stopped = m.stop(*session);
    const auto end = Clock::now();
    if (!stopped) return state.SkipWithError("stop failed");
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}
// With manual time the result comes from SetIterationTime alone, so the start in each iteration
// does not count.
BENCHMARK(BM_StopToInterfaceGone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();

#pragma once
// The routing core's start-up sequence (`run`): reads the configuration frame, selects the
// WireGuard back end, creates and starts the engine, reports progress as status lines, watches a
// slow start, and stops when the service closes standard input (or writes any byte to it).

#include <functional>
#include <memory>

#include "common/clock.hpp"
#include "engine/core/context.hpp"
#include "routing_core/config_frame.hpp"
#include "routing_core/legacy_wireguard.hpp"
#include "routing_core/startup_watchdog.hpp"
#include "routing_core/status_lines.hpp"

namespace ovrim::routing_core {

struct RunEnvironment {
  // Standard input: the frame, then the stop signal. Shared, because the stop watcher may still
  // be blocked on it when the sequence has ended.
  std::shared_ptr<ByteInput> input;
  LineOutput& output;
  LegacyDevice& legacy_device;
  std::function<std::unique_ptr<WatchdogTimer>()> watchdog_timer;
  const common::Clock& clock = common::SystemClock::instance();
  // Called with the engine's context before the engine is built (test builds plan faults here).
  std::function<void(engine::Context&)> prepare_context;
};

// Runs the sequence; 0 after a clean stop, 1 after a failure (its failure line already written,
// after every clean-up). Standard error is the caller's.
int run(RunEnvironment& env);

// Registers the probe-question hook at the engine's DNS router: every message it must answer
// with exactly one question passes that question's name to the context's observer.
void install_probe_hook(engine::Context& ctx);

// The program entry: the command line, then the sequence on the process's streams. "--version"
// prints the engine version; anything else but no argument is refused with "routingFailed" on
// standard error, as is every failed run.
int velmora_main(int argc, char** argv,
                 std::function<void(engine::Context&)> prepare_context = nullptr);

}  // namespace ovrim::routing_core

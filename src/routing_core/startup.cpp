/*
 * Takes the core from its configuration frame to a clean stop. The sequence announces a stage,
 * does its work and registers a clean-up step for what it has built; the first failure ends it,
 * and the clean-up then runs in reverse before the result is reported. A detached thread waits on
 * the same input for the stop signal and cancels the engine's context, which reaches a start still
 * in progress as well as a running engine.
 */
#include "routing_core/startup.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/core/config_reader.hpp"
#include "engine/core/tunnel_observer.hpp"
#include "engine/dns/dns_router.hpp"
#include "engine/instance/engine.hpp"
#include "platform/standard_streams.hpp"
#include "routing_core/apps/app_rule_sets.hpp"
#include "routing_core/apps/engine_site_probe.hpp"
#include "routing_core/failure_stages.hpp"
#include "routing_core/handshake_clock.hpp"
#include "routing_core/legacy_wireguard_device.hpp"
#include "routing_core/machine_connect_check.hpp"
#include "routing_core/sites/site_peer.hpp"
#include "routing_core/split_guard/split_guard_client.hpp"
#include "routing_core/tunnel_diagnostics.hpp"

namespace ovrim::routing_core {

namespace {

// The stop signal and the context the stop watcher cancels. The watcher may outlive the sequence
// (it blocks on standard input), so the context is detached before it goes away.
struct StopState {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  engine::Context* ctx = nullptr;

  // The context is cancelled with the mutex held, so detach() cannot return while a cancel is
  // under way, and the context may be destroyed right after it.
  void signal() {
    std::lock_guard lock(mutex);
    stopped = true;
    if (ctx != nullptr) ctx->cancel();
    cv.notify_all();
  }
  // The flag stays set, so a stop signalled before this call makes it return at once.
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return stopped; });
  }
  void detach() {
    std::lock_guard lock(mutex);
    ctx = nullptr;
  }
};

void start_stop_watcher(const std::shared_ptr<ByteInput>& input,
                        const std::shared_ptr<StopState>& state) {
  // The thread owns shares of both objects because it is detached and may still be blocked when
  // the sequence has returned. The result of the read is ignored: a byte, the end of input and an
  // error all count as a stop.
  std::thread([input, state] {
    std::uint8_t byte = 0;
    (void)input->read(std::span(&byte, 1));
    state->signal();
  }).detach();
}

// Runs registered clean-up steps in reverse order when the sequence ends.
class CleanupStack {
 public:
  ~CleanupStack() { run(); }
  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void run() {
    while (!steps_.empty()) {
      // The step leaves the stack before it runs, so it cannot run twice, and a step may push
      // further ones.
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

std::int64_t unix_ns(const common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch())
      .count();
}

// State of one run. `stage` keeps the last stage entered, so after a failure it tells where the
// sequence was.
struct Sequence {
  RunEnvironment& env;
  std::string_view stage = kStageCoreEntry;
  std::optional<engine::Error> failure;

  void enter(std::string_view s) {
    stage = s;
    env.output.write_line(stage_line(s));
  }
  void fail(engine::Error e) {
    // The first failure wins: if the start fails and closing the engine then fails too, the
    // start's error is the one reported.
    if (!failure) failure = std::move(e);
  }

  void steps() {
    enter(kStageCoreEntry);
    auto frame = read_config_frame(*env.input);
    if (!frame) return fail(std::move(frame).error());

    enter(kStageCoreConfig);
    const LegacyStart legacy{env.legacy_device, std::make_shared<HandshakeClock>(env.clock),
                             [this] { return unix_ns(env.clock); }};
    auto selected = alternative_wireguard(common::as_text(*frame), legacy);
    // Wiped before the result is checked, so the configuration text does not stay in memory on the
    // failure path either. The capacity is used to cover bytes beyond the current size.
    common::secure_wipe(frame->data(), frame->capacity());
    if (!selected) return fail(std::move(selected).error());

    // Declared before the clean-up so that they outlive it; its steps end them in order.
    std::unique_ptr<engine::Runtime> runtime;
    std::unique_ptr<engine::Context> ctx;
    std::unique_ptr<engine::Engine> engine;
    std::shared_ptr<TunnelDiagnostics> observer;
    bool evidence_started = false;
    CleanupStack cleanup;
    // Pushed first and therefore run last. After a full start the order is: detach the stop state,
    // close the engine, cancel the context, destroy context and runtime, then this step.
    cleanup.push(std::move(selected->close));

    runtime = std::make_unique<engine::Runtime>();
    ctx = std::make_unique<engine::Context>(*runtime, env.clock);
    // The context was built on the runtime, so it has to go first.
    cleanup.push([&] {
      ctx.reset();
      runtime.reset();
    });
    // A separate step above the one that destroys the context, so cancellation comes first even
    // when the engine was never created.
    cleanup.push([&] { ctx->cancel(); });
    if (env.prepare_context) env.prepare_context(*ctx);

    auto options = engine::read_options(common::as_text(selected->text));
    common::secure_wipe(selected->text.data(), selected->text.capacity());
    if (!options) return fail(std::move(options).error());

    observer = new_tunnel_diagnostics(options->controller.secret.view());
    ctx->put<engine::TunnelObserver>(observer);
    ctx->put<engine::HandshakeTimestampSource>(std::make_shared<HandshakeClock>(env.clock));
    install_probe_hook(*ctx);
    install_split_guard(*ctx);
    install_machine_connect_check();
    install_site_candidates(*ctx);
    // The lambda reads the pointer at each call, so it yields null until the engine has been
    // created and again after the clean-up resets it.
    install_process_rules(*ctx, engine_probe_function([&engine] { return engine.get(); }));

    enter(kStageCoreCreate);
    auto created = engine::Engine::create(*ctx, *options);
    if (!created) return fail(std::move(created).error());
    engine = std::move(*created);
    cleanup.push([&] {
      // This runs while steps() is returning, before run() looks at `failure`, so a failed close
      // turns an otherwise good run into exit code 1.
      if (auto st = engine->close(); !st) fail(engine::Error::message("cleanupFailed"));
      engine.reset();
      if (evidence_started) observer->close();
    });

    auto stop = std::make_shared<StopState>();
    {
      std::lock_guard lock(stop->mutex);
      stop->ctx = ctx.get();
    }
    // Pushed last so that it runs first: from then on a late stop signal no longer touches the
    // context that the following steps destroy.
    cleanup.push([stop] { stop->detach(); });
    // Started only after the frame has been read, as both read the same input, and after the
    // context is set, so that a stop can interrupt the start.
    start_stop_watcher(env.input, stop);

    enter(kStageCoreStart);
    {
      // The inner scope ends the watchdog's thread on both paths, so no wait line can appear after
      // "ready" or after the failure line.
      StartupWatchdog watchdog(env.output, ctx->wait_markers(), env.watchdog_timer());
      watchdog.start();
      auto started = runtime->run(engine->start());
      watchdog.stop();
      if (!started) return fail(std::move(started).error());
    }

    env.output.write_line("ready");
    observer->start(env.output);
    // Set only here, so the clean-up closes the observer just when it was started.
    evidence_started = true;
    stop->wait();
  }
};

}  // namespace

void install_probe_hook(engine::Context& ctx) {
  auto hooks = ctx.ensure<engine::dns::DnsHooks>();
  // The hook keeps a plain pointer, so the context must outlive any call of it. The observer is
  // looked up per message, which allows it to be registered after the hook; without one the
  // message is ignored.
  engine::Context* context = &ctx;
  hooks->on_message.push_back([context](const engine::dns::Message& message) {
    if (message.questions.size() != 1) return;
    if (const auto observer = context->find<engine::TunnelObserver>()) {
      observer->ProbeQuestion(message.questions.front().name);
    }
  });
}

int run(RunEnvironment& env) {
  Sequence sequence{env, kStageCoreEntry, std::nullopt};
  sequence.steps();
  // By now steps() has returned and its clean-up has finished, so the failure line is the last
  // step of the run.
  if (!sequence.failure) return 0;
  write_startup_failure(env.output, sequence.stage, *sequence.failure);
  return 1;
}

int velmora_main(int argc, char** argv, std::function<void(engine::Context&)> prepare_context) {
  platform::prepare_standard_streams();
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::string line(kEngineVersion);
    line.push_back('\n');
    (void)platform::write_standard_output(line);
    return 0;
  }
  // Starts as a failure, so a command line that is not accepted falls through to the
  // "routingFailed" message.
  int result = 1;
  if (argc == 1) {
    // These two must outlive `env`, which refers to them.
    StandardOutput output;
    WireGuardLegacyDevice legacy;
    RunEnvironment env{std::make_shared<StandardInput>(),
                       output,
                       legacy,
                       [] { return std::make_unique<SteadyWatchdogTimer>(); },
                       common::SystemClock::instance(),
                       std::move(prepare_context)};
    result = run(env);
  }
  if (result != 0) (void)platform::write_standard_error("routingFailed\n");
  return result;
}

}  // namespace ovrim::routing_core

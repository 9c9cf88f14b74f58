/*
 * Turns timer callbacks, finished pipe waits and notifications into flags that one coroutine
 * handles singly on one strand. Each callback sets its flag in the shared LoopFlags and notifies
 * the wake signal; run() picks a ready event, clears it and acts on it. Polls, sessions and
 * reconciliations are handed to other executors, while replacing a listener and stopping are
 * awaited in place, so other events stay flagged until those end. run_service builds the state and
 * the first pipe instance before the loop exists, and every return from run() passes through
 * stop_sequence().
 */
#include "service/run_loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <random>

#include "common/error_codes.hpp"
#include "service/intervals.hpp"
#include "service/session_permits.hpp"
#include "service/wake_signal.hpp"
#include "updater/dispatch.hpp"

namespace ovrim::service {

namespace {

class PlatformPipeServer final : public PipeServer {
 public:
  explicit PlatformPipeServer(std::string pipe_name) : pipe_name_(std::move(pipe_name)) {}
  common::Result<std::unique_ptr<platform::PipeInstance>> create_instance(
      const asio::any_io_executor& strand, bool first) override {
    return platform::create_pipe_instance(strand, pipe_name_, first);
  }

 private:
  std::string pipe_name_;
};

// What the loop's timers and its listening instance report; set on the loop's strand.
struct LoopFlags {
  // Held by shared_ptr and captured by each callback, so a callback that runs late still writes to
  // live memory.
  explicit LoopFlags(const asio::any_io_executor& strand)
      : wake(std::make_shared<WakeSignal>(strand)) {}
  std::shared_ptr<WakeSignal> wake;
  bool poll_due = false;
  bool reconcile_due = false;
  bool pause_over = false;
  // Empty while a wait is pending; 0 means a client connected, any other value is the error of the
  // failed wait.
  std::optional<platform::PipeWaitOutcome> client;
};

// Takes both pointers by value: the detached coroutine frame then owns what it uses and may
// outlive the loop.
asio::awaitable<void> run_poll(std::shared_ptr<ServiceWork> work,
                               std::shared_ptr<ServiceState> state) {
  co_await work->poll_service_status(std::move(state));
}

// After a power resume: mark the state resumed, and poll once 500 ms later.
asio::awaitable<void> resume_status_poll(std::shared_ptr<ServiceWork> work,
                                         std::shared_ptr<ServiceState> state, Timers* timers) {
  // Set before the sleep, so a tick's poll that falls within the delay can see it too.
  state->resumed.exchange(true);
  const auto due = timers->now() + kResumePollDelay;
  const bool slept = co_await sleep_until(*timers, due);
  if (!slept) co_return;
  co_await work->poll_service_status(std::move(state));
}

class RunLoop {
 public:
  // The initialisers follow the order of the member declarations: flags_ reads strand_ and the
  // intervals read deps_, so those must stay declared first. The poll interval is due at once, the
  // reconcile interval only after a full 600 s.
  RunLoop(RunServiceDeps deps, asio::any_io_executor strand, std::shared_ptr<ServiceState> state,
          std::unique_ptr<platform::PipeInstance> first)
      : deps_(std::move(deps)),
        strand_(std::move(strand)),
        state_(std::move(state)),
        flags_(std::make_shared<LoopFlags>(strand_)),
        listening_(std::move(first)),
        poll_(deps_.timers->now(), kPollInterval),
        reconcile_(deps_.timers->now() + kReconcileInterval, kReconcileInterval),
        random_(std::random_device{}()) {}

  asio::awaitable<std::optional<std::string>> run();

 private:
  // kEventCount is the modulus in pick() and must stay last. kClient is handled by the default
  // branches of ready() and run(), so a new event without its own case would be taken for a
  // client.
  enum Event { kStop, kResume, kPoll, kReconcile, kClient, kEventCount };

  bool ready(int event) const;
  std::optional<int> pick();
  void listen();
  void arm_poll();
  void arm_reconcile();
  void start_poll();
  void start_reconcile();
  void start_resume_poll();
  asio::awaitable<bool> handle_client();
  asio::awaitable<bool> replace_listening(bool pause_first);
  asio::awaitable<std::unique_ptr<platform::PipeInstance>> create_with_retry();
  asio::awaitable<bool> pause(std::chrono::milliseconds delay);
  asio::awaitable<std::optional<std::string>> stop_sequence();
  SessionContext session_context() const;

  RunServiceDeps deps_;
  asio::any_io_executor strand_;
  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<LoopFlags> flags_;
  std::unique_ptr<platform::PipeInstance> listening_;
  SessionPermits permits_;
  Interval poll_;
  Interval reconcile_;
  std::unique_ptr<TimerHandle> poll_timer_;
  std::unique_ptr<TimerHandle> reconcile_timer_;
  std::minstd_rand random_;
};

bool RunLoop::ready(int event) const {
  switch (event) {
    case kStop:
      return deps_.notifications->stop.pending();
    case kResume:
      return deps_.notifications->resume.pending();
    case kPoll:
      return flags_->poll_due;
    case kReconcile:
      return flags_->reconcile_due;
    default:
      return flags_->client.has_value();
  }
}

// The checks of a pass start at a randomly chosen event, so that none can starve the others.
std::optional<int> RunLoop::pick() {
  // With five events and a start of 3, the order of the checks is 3, 4, 0, 1, 2.
  const int first = static_cast<int>(random_() % kEventCount);
  for (int i = 0; i < kEventCount; ++i) {
    const int event = (first + i) % kEventCount;
    if (ready(event)) return event;
  }
  return std::nullopt;
}

// Starts one wait on the current listening_, so it must be called again each time that pointer
// changes.
void RunLoop::listen() {
  listening_->wait_for_client([flags = flags_](platform::PipeWaitOutcome outcome) {
    flags->client = outcome;
    flags->wake->notify();
  });
}

// Each timer serves one tick: the loop must move poll_ on with taken() before calling this again,
// as the due time is read here.
void RunLoop::arm_poll() {
  poll_timer_ = deps_.timers->start(poll_.due(), strand_, [flags = flags_] {
    flags->poll_due = true;
    flags->wake->notify();
  });
}

void RunLoop::arm_reconcile() {
  reconcile_timer_ = deps_.timers->start(reconcile_.due(), strand_, [flags = flags_] {
    flags->reconcile_due = true;
    flags->wake->notify();
  });
}

// Each poll gets a new strand, so a slow one delays neither the loop nor the next poll, and polls
// can overlap.
void RunLoop::start_poll() {
  asio::co_spawn(asio::make_strand(deps_.tasks), run_poll(deps_.work, state_), asio::detached);
}

void RunLoop::start_resume_poll() {
  asio::co_spawn(asio::make_strand(deps_.tasks),
                 resume_status_poll(deps_.work, state_, deps_.timers), asio::detached);
}

// At most one reconciliation started by the loop runs at a time: a tick that finds the busy flag
// taken does nothing.
void RunLoop::start_reconcile() {
  asio::post(deps_.blocking, [work = deps_.work, update = state_->update] {
    if (!update->try_begin()) return;
    // Takes over the flag that try_begin() has just set and gives it back when the lambda ends.
    updater::BusyGuard guard(*update);
    work->reconcile_update_state(*update);
  });
}

SessionContext RunLoop::session_context() const {
  return SessionContext{state_, deps_.dispatcher, deps_.timers, deps_.caller_queries};
}

asio::awaitable<std::optional<std::string>> RunLoop::run() {
  // Attached before the first pick(): a notification given earlier is found there as pending, and
  // a later one wakes the loop.
  deps_.notifications->stop.attach(flags_->wake);
  deps_.notifications->resume.attach(flags_->wake);
  listen();
  arm_poll();
  arm_reconcile();
  for (;;) {
    const auto event = pick();
    if (!event) {
      // A wake does not say which event it is for, so pick() checks them all again. A wake left
      // over from an event already handled just leads to another wait.
      co_await flags_->wake->wait();
      continue;
    }
    switch (*event) {
      case kStop:
        co_return co_await stop_sequence();
      case kResume:
        // Takes all resumes signalled so far as one; left pending, it would be picked again and
        // again.
        deps_.notifications->resume.take();
        start_resume_poll();
        break;
      case kPoll:
        flags_->poll_due = false;
        // A late tick is not made up for: one due at 4 s but handled at 12 s is followed by one at
        // 14 s.
        poll_.taken(deps_.timers->now());
        arm_poll();
        start_poll();
        break;
      case kReconcile:
        flags_->reconcile_due = false;
        reconcile_.taken(deps_.timers->now());
        // Posted before the timer is armed, so whoever sees the new timer knows that the work is
        // already queued; the tests rely on this.
        start_reconcile();
        arm_reconcile();
        break;
      default: {
        const bool listening = co_await handle_client();
        if (!listening) co_return co_await stop_sequence();
        break;
      }
    }
  }
}

// False when the stop notification came while the listener was being replaced.
asio::awaitable<bool> RunLoop::handle_client() {
  const platform::PipeWaitOutcome outcome = *flags_->client;
  // Cleared before any new wait starts, so that the outcome of the next client is not wiped.
  flags_->client.reset();
  if (outcome != 0) {
    // The wait itself failed. The pause before the replacement keeps a lasting failure from
    // spinning the loop.
    deps_.health_failed("serviceUnavailable", outcome);
    co_return co_await replace_listening(true);
  }
  // Made before the connected instance is given away, so the pipe is never left without an
  // instance.
  auto next = deps_.pipes->create_instance(strand_, false);
  if (!next) {
    deps_.health_failed(common::canonical_error_code(next.code()), std::nullopt);
    co_return co_await replace_listening(false);  // the connected client goes unserved
  }
  // listen() acts on listening_, so the swap has to come first.
  auto connected = std::exchange(listening_, std::move(*next));
  listen();
  // Does not wait for a free place. With none left the client is closed, but the new instance
  // already listens, so the result is still true.
  auto permit = permits_.try_take();
  if (!permit) {
    connected->close();
    co_return true;
  }
  start_session(deps_.tasks, connected->take_client(), session_context(), std::move(*permit));
  co_return true;
}

// Closes the listening instance (a failed one, or one whose client cannot be served) once a new
// one exists. While this runs only the stop notification is heard.
asio::awaitable<bool> RunLoop::replace_listening(bool pause_first) {
  if (pause_first) {
    const bool paused = co_await pause(kFailedWaitPause);
    if (!paused) co_return false;
  }
  auto next = co_await create_with_retry();
  // Stopped: the old instance stays in listening_, where stop_sequence() expects one to close.
  if (!next) co_return false;
  listening_->close();
  listening_ = std::move(next);
  listen();
  co_return true;
}

// Tries again after 50, 100, 200, 400 and 800 ms, then every second; nothing when stopped.
asio::awaitable<std::unique_ptr<platform::PipeInstance>> RunLoop::create_with_retry() {
  auto delay = kFirstRetryDelay;
  for (;;) {
    auto made = deps_.pipes->create_instance(strand_, false);
    if (made) co_return std::move(*made);
    deps_.health_failed(common::canonical_error_code(made.code()), std::nullopt);
    const bool paused = co_await pause(delay);
    if (!paused) co_return nullptr;
    // 800 ms doubled would be 1600 ms and is cut to 1000 ms.
    delay = std::min(delay * 2, kMaxRetryDelay);
  }
}

// Waits for `delay` or the stop notification; false when stopped.
asio::awaitable<bool> RunLoop::pause(std::chrono::milliseconds delay) {
  // All pauses share this flag, so the end of an earlier one must be cleared first.
  flags_->pause_over = false;
  auto timer = deps_.timers->start(deps_.timers->now() + delay, strand_, [flags = flags_] {
    flags->pause_over = true;
    flags->wake->notify();
  });
  // The wake signal is shared, so a tick can end the wait early and the conditions are checked
  // again. Wakes used up here lose nothing: the flags stay set, and run() calls pick() before it
  // waits.
  while (!flags_->pause_over && !deps_.notifications->stop.pending()) {
    co_await flags_->wake->wait();
  }
  timer->cancel();
  // Stop wins even when the delay has run out as well.
  co_return !deps_.notifications->stop.pending();
}

asio::awaitable<std::optional<std::string>> RunLoop::stop_sequence() {
  poll_timer_.reset();
  reconcile_timer_.reset();
  listening_->close();  // a client still connecting to it fails
  listening_.reset();
  deps_.notifications->stop.attach(nullptr);
  deps_.notifications->resume.attach(nullptr);
  // Reported before the wait for the engine lock, which can last as long as an earlier holder
  // needs.
  deps_.reporter->report(platform::ServiceRunState::kStopPending);
  {
    // The block releases this thread lock before the next co_await, after which the coroutine may
    // resume on another thread.
    std::lock_guard lock(state_->state_lock);
    state_->advance_generation();  // every running task is stale from here on
  }
  std::optional<std::string> failure;
  auto guard = co_await state_->engine_lock.lock();
  // Without a guard the engine stop is skipped and no failure is returned.
  if (guard) failure = co_await deps_.work->stop_engine_session(*state_);
  co_return failure;
}

}  // namespace

std::shared_ptr<PipeServer> make_platform_pipe_server(std::string pipe_name) {
  return std::make_shared<PlatformPipeServer>(std::move(pipe_name));
}

// The order matters: the update state is restored and prepared before it is shared, and running is
// reported only once a pipe instance exists. The strand is the caller's own executor, and
// LoopFlags has no lock because everything that touches it runs there.
asio::awaitable<std::optional<std::string>> run_service(RunServiceDeps deps) {
  const auto strand = co_await asio::this_coro::executor;
  const bool armed = deps.work->protection_filters_present();
  auto update = std::make_shared<UpdateState>();
  updater::restore_updater_failure_actions(*update);
  deps.work->prepare_update_state(*update);
  auto state = std::make_shared<ServiceState>(armed, std::move(update));
  // `true` asks for the first instance of the name, which fails when the name is already held; the
  // later calls pass false.
  auto first = deps.pipes->create_instance(strand, true);
  if (!first) co_return first.code();
  if (!deps.reporter->report(platform::ServiceRunState::kRunning)) {
    (*first)->close();
    co_return std::string("serviceUnavailable");
  }
  // The loop lives in this coroutine's frame, which stays until run() is done. deps is moved from
  // here, so its last use must come before.
  RunLoop loop(std::move(deps), strand, std::move(state), std::move(*first));
  co_return co_await loop.run();
}

}  // namespace ovrim::service

/*
 * Runs the analytics queue as a loop on one thread, which owns the store and starts uploads on
 * threads of their own. After start_up, each turn copies the shared flags, settles a changed
 * generation or an expired configuration, applies a finished upload and then handles at most one
 * request. The mutex guards only the state shared with the client and is released before storage
 * work. Without a store or HTTP client capture is switched off, but the loop still runs and
 * answers barriers and diagnostics.
 */
#include "analytics/queue_worker.hpp"

#include <thread>
#include <type_traits>

#include "analytics/identity_lifecycle.hpp"
#include "analytics/operations.hpp"
#include "analytics/time_text.hpp"
#include "platform/process_info.hpp"

namespace ovrim::analytics {
namespace {

// Inherits the call operator of each lambda, so std::visit picks one by the type of the
// alternative. A variant alternative that no lambda accepts fails to compile.
template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
template <class... F>
Visitor(F...) -> Visitor<F...>;

}  // namespace

// clock_ reads the options_ member because the parameter has been moved from by then, so options_
// has to be declared before clock_ in the class.
QueueWorker::QueueWorker(RequestChannel::Receiver requests, AnalyticsConfig config,
                         std::shared_ptr<ClientShared> shared, QueueOptions options)
    : requests_(std::move(requests)),
      config_(std::move(config)),
      shared_(std::move(shared)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : machine_clock()) {
  auto [sender, receiver] = Channel<UploadResult>::make(1);
  result_sender_ = std::move(sender);
  result_receiver_ = std::move(receiver);
  start_upload = [](UploadJob job) {
    try {
      // The detached thread may outlive this worker, so its lambda captures nothing and gets the
      // job by move. std::thread throws std::system_error when no thread can be started, which
      // becomes false for the caller.
      std::thread(
          [](UploadJob j) {
            platform::set_current_thread_name("analytics-upload");
            run_upload(std::move(j));
          },
          std::move(job))
          .detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
}

QueueWorker::~QueueWorker() = default;

std::int64_t QueueWorker::wall_ms() const { return unix_ms(*clock_); }

void QueueWorker::start_up() {
  if (auto opened = QueueStore::open(config_); opened) {
    store_ = std::move(opened).value();
    // A store whose identity can't be reconciled is dropped, and the worker goes on without one.
    if (!reconcile_identity(*store_, wall_ms())) store_.reset();
  }
  auto client = options_.make_http_client ? options_.make_http_client(config_)
                                          : analytics_http_client(config_);
  if (client) http_ = std::make_shared<const platform::http::HttpClient>(std::move(client).value());
  {
    std::lock_guard lock(shared_->mutex);
    // This can only switch capture off: a client that was disabled before start-up stays so.
    shared_->enabled = shared_->enabled && store_ && http_ && store_->identity().enabled;
  }
  // Counts the first interval from here, so the timed upload check isn't due on the first turn.
  last_upload_check_ = clock_->monotonic_now();
}

// Does one round of work and returns false when the loop should end, on shutdown or a closed
// request channel.
bool QueueWorker::turn() {
  bool enabled = false, active = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->shutdown) return false;
    generation = shared_->generation;
    enabled = shared_->enabled;
    active = shared_->active;
  }
  // Settled before any result or request is handled, so what follows works with the new identity.
  // The generation counts as seen even when the reset fails, so the reset isn't repeated on each
  // turn; capture is disabled instead.
  if (generation != last_generation_) {
    if (store_ && !reset_identity(*store_, enabled)) {
      std::lock_guard lock(shared_->mutex);
      shared_->enabled = false;
      ++local_failures_;
    }
    last_generation_ = generation;
  }
  // Raising the generation makes the next turn reset the identity with capture off. Returning here
  // lets that happen before another request is taken.
  if (enabled && wall_ms() >= config_.expires_at_ms) {
    std::lock_guard lock(shared_->mutex);
    shared_->enabled = false;
    ++shared_->generation;
    return true;
  }
  if (auto result = result_receiver_.try_receive()) apply_result(std::move(*result));

  std::optional<AnalyticsRequest> request;
  // The wait is bounded, so shutdown, upload results and the timed check are looked at even when
  // no requests arrive.
  const auto received = requests_.receive_for(options_.request_wait, request);
  if (received == RequestChannel::Received::kClosed) return false;
  bool upload_ran = false;
  if (request) {
    // Each request is finished before the next is received, so a barrier's reply tells its sender
    // that the requests received earlier are done.
    std::visit(Visitor{[&](request::Capture& capture) {
                         handle_capture(capture, enabled);
                         if (!store_) return;
                         auto snapshot = store_->queue_snapshot();
                         if (snapshot && snapshot->queued >= kUploadAtQueued) {
                           upload_step(enabled, active, std::nullopt);
                           upload_ran = true;
                         }
                       },
                       [&](request::Wake&) {
                         upload_step(enabled, active, std::nullopt);
                         upload_ran = true;
                       },
                       [&](request::Flush& flush) {
                         upload_step(enabled, active, std::move(flush.reply));
                         upload_ran = true;
                       },
                       [&](request::Barrier& barrier) { barrier.reply.answer(Empty{}); },
                       [&](request::DiagnosticsSnapshot& snapshot) {
                         snapshot.reply.answer(diagnostics());
                       }},
               *request);
  }
  // A turn that already ran an upload step doesn't run a second one for the timer.
  if (!upload_ran && clock_->monotonic_now() - last_upload_check_ >= kUploadInterval) {
    upload_step(enabled, active, std::nullopt);
  }
  if (options_.after_turn) options_.after_turn();
  return true;
}

void QueueWorker::run() {
  // Has to precede the first turn, which relies on the store, the enabled flag and the timer base
  // set there.
  start_up();
  while (turn()) {
  }
  // Requests still waiting are dropped with the channel; a running upload finds the result
  // channel closed and drops its result.
  requests_.close();
  result_receiver_.close();
  store_.reset();
  http_.reset();
}

void QueueWorker::handle_capture(request::Capture& capture, bool enabled) {
  // A capture stamped under another generation belongs to another identity and is dropped without
  // being counted.
  if (capture.stamp.generation != last_generation_) return;
  {
    std::lock_guard lock(shared_->mutex);
    // The shared generation is read again because it may have changed while turn() was waiting for
    // this request.
    if (shared_->generation != last_generation_) return;
  }
  if (!store_ || !enabled) return;
  // Expiry is judged by the time of capture, not by the time the request is handled.
  if (!store_->identity().enabled || capture.stamp.captured_at >= config_.expires_at_ms) return;
  // Pruning opens a transaction for each page, so it has to finish before the capture's own
  // begins. If it fails, the capture isn't tried.
  common::Status done = store_->prune_events(capture.stamp.captured_at);
  if (done) done = store_->with_transaction([&] { return run_capture_steps(capture); });
  // Counted outside the identity, because a rollback would restore a counter kept there.
  if (!done) ++local_failures_;
}

// Must run inside with_transaction: an error returned here undoes the rows and identity changes
// made so far.
common::Status QueueWorker::run_capture_steps(const request::Capture& capture) {
  QueueStore& store = *store_;
  const CaptureStamp& stamp = capture.stamp;
  // A plain event of the table: made, given its fields by `fill`, stored.
  auto plain = [&](Member name, bool interactive, auto fill) -> common::Status {
    auto event = new_event(store, name, stamp.event_id, stamp.captured_at, interactive);
    if (!event) return event.error();
    fill(*event);
    return store.insert_event(*event, stamp.captured_at);
  };
  common::Status st = std::visit(
      Visitor{[&](const ScreenViewed& r) {
                return plain(event_names::screen_viewed, stamp.active,
                             [&](CapturedEvent& e) { e.set(Field::screen_id, r.screen); });
              },
              [&](const ControlActivated& r) {
                return plain(event_names::control_activated, true, [&](CapturedEvent& e) {
                  e.set(Field::action_id, r.action);
                  e.set(Field::placement, r.placement);
                });
              },
              [&](const OnboardingStep& r) {
                return plain(event_names::screen_viewed, stamp.active, [&](CapturedEvent& e) {
                  // The dereference relies on "onboarding" being a listed member of screen_id.
                  e.set(Field::screen_id, *member_of(Field::screen_id, "onboarding"));
                  e.set(Field::onboarding_step, r.step);
                });
              },
              [&](const ControlToggled& r) {
                return plain(event_names::control_activated, true, [&](CapturedEvent& e) {
                  e.set(Field::action_id, r.action);
                  e.set(Field::screen_id, r.screen);
                  e.set(Field::placement, r.placement);
                  e.set(Field::control_state, r.control_state);
                });
              },
              [&](const OperationStarted& r) {
                // An operation triggered by the user counts as interactive even when the stamp
                // isn't active.
                return start_operation(store, r.operation_id, r.action, r.trigger, std::nullopt,
                                       stamp.event_id, stamp.captured_at,
                                       r.trigger == triggers::user || stamp.active);
              },
              [&](const OperationAccepted& r) {
                return advance_operation(store, r.operation_id, stamp.event_id, stamp.captured_at,
                                         stages::command_accepted, std::nullopt, std::nullopt);
              },
              [&](const OperationStage& r) {
                // Acceptance has its own request type, OperationAccepted. Sent as a stage it is
                // counted as rejected, and success is returned so that the counter gets committed.
                if (r.stage == stages::command_accepted) {
                  ++store.identity().diagnostics.rejected;
                  return common::Status{};
                }
                return advance_operation(store, r.operation_id, stamp.event_id, stamp.captured_at,
                                         r.stage, outcomes::succeeded, std::nullopt);
              },
              [&](const OperationFinished& r) {
                return advance_operation(store, r.operation_id, stamp.event_id, stamp.captured_at,
                                         std::nullopt, r.outcome, r.failure_category);
              },
              [&](const UpdateStarted& r) {
                return start_operation(store, r.operation_id, actions::update, triggers::user,
                                       r.target, stamp.event_id, stamp.captured_at, stamp.active);
              },
              [&](const ObserveRelease&) {
                return observe_release(store, stamp.event_id, stamp.captured_at, stamp.active);
              }},
      capture.request);
  if (!st) return st;
  // Saved last, so the counters and the identity changes of the step are committed together with
  // its rows.
  return store.save_identity();
}

// Adds drops and failures that the stored identity doesn't know about. The sums go into a copy, so
// asking twice doesn't count them twice.
AnalyticsDiagnostics QueueWorker::diagnostics() {
  AnalyticsDiagnostics d;
  if (store_) {
    if (auto snapshot = store_->queue_snapshot()) d = *snapshot;
  }
  {
    std::lock_guard lock(shared_->mutex);
    d.overflow += shared_->dropped;
  }
  d.storage_failures += local_failures_;
  return d;
}

// Gives 0 also without a store or when the count can't be read, so 0 doesn't prove that the queue
// is empty.
std::uint64_t QueueWorker::queued_now() {
  if (!store_) return 0;
  auto snapshot = store_->queue_snapshot();
  return snapshot ? snapshot->queued : 0;
}

// Blocks the calling thread until the worker's loop ends.
void run_queue(RequestChannel::Receiver requests, AnalyticsConfig config,
               std::shared_ptr<ClientShared> shared, QueueOptions options) {
  QueueWorker worker(std::move(requests), std::move(config), std::move(shared), std::move(options));
  worker.run();
}

}  // namespace ovrim::analytics

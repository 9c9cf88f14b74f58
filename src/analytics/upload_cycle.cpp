/*
 * Moves queued events to the collector in batches and settles what comes back. On the queue's
 * side, upload_step decides whether an upload is due and packs a job; run_upload performs the
 * exchange without touching the store and sends its result through a channel; apply_result then
 * updates the store. One upload runs at a time, guarded by upload_in_flight_. Two generations
 * travel with the job, the client's counter and the identity's id, so a late result cannot change
 * state that has since been replaced.
 */
#include "analytics/upload_cycle.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>

#include "analytics/queue_worker.hpp"

namespace ovrim::analytics {
namespace {

// One failure gives 2000 ms and eight give 256000 ms; callers cap the count at kMaxFailures before
// the shift.
std::int64_t backoff_base_ms(std::uint32_t failures) { return std::int64_t{1000} << failures; }

// Uniform in [0, 1): 53 random bits over 2^53, from a generator of this thread.
double thread_uniform() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  // Dropping 11 of 64 bits leaves 53, which a double holds exactly, so the quotient never rounds
  // up to 1.
  return static_cast<double>(generator() >> 11) / 9007199254740992.0;
}

}  // namespace

void record_failure(QueueStore& store, const common::Uuid& generation, std::int64_t now,
                    std::uint64_t retry_after_ms, double u) {
  auto& id = store.identity();
  if (generation != id.generation) return;
  id.failures = std::min(id.failures + 1, kMaxFailures);
  // At eight failures, u = 0 gives 256000 * 0.8 = 204800 ms, while u near 1 gives about 307200 ms
  // and is cut to 300000.
  double delay = static_cast<double>(backoff_base_ms(id.failures)) * (0.8 + 0.4 * u);
  delay = std::min(delay, static_cast<double>(kMaxBackoffMs));
  // The collector's wait is itself capped at kMaxBackoffMs, and it is applied after the random
  // variation so that this cannot shorten it.
  const auto floor_ms = static_cast<double>(
      std::min<std::uint64_t>(retry_after_ms, static_cast<std::uint64_t>(kMaxBackoffMs)));
  delay = std::max(delay, floor_ms);
  id.next_retry = now + static_cast<std::int64_t>(delay);
  (void)store.save_identity();
}

ReceiptOutcome apply_receipts(QueueStore& store, const std::vector<CapturedEvent>& batch,
                              const common::Uuid& generation, const std::vector<Receipt>& receipts,
                              std::int64_t now) {
  ReceiptOutcome out;
  const auto& id = store.identity();
  if (!id.enabled || id.generation != generation) return out;
  if (receipts.size() > kBatchSize) {
    out.refused = true;
    return out;
  }
  std::set<std::string> sent;
  for (const auto& e : batch) sent.insert(e.event_id);

  // The whole reply is checked before the store is touched, so a bad last receipt leaves every
  // event queued.
  std::set<std::string> named;
  std::vector<const Receipt*> settled;
  std::uint64_t rejected = 0;
  for (const auto& r : receipts) {
    if (sent.count(r.event_id) == 0 || !named.insert(r.event_id).second) {
      out.refused = true;
      return out;
    }
    if ((r.status == "accepted" || r.status == "duplicate") && !r.retryable) {
      settled.push_back(&r);
    } else if (r.status == "rejected" && !r.retryable) {
      settled.push_back(&r);
      ++rejected;
    } else if (r.status == "rejected" && r.retryable) {
      // stays queued
    } else {
      out.refused = true;
      return out;
    }
  }

  // Deletions, the rejected count and the back-off go into one transaction, so they are stored
  // together.
  auto st = store.with_transaction([&]() -> common::Status {
    for (const Receipt* r : settled) {
      if (auto deleted = store.delete_event(r->event_id); !deleted) return deleted;
    }
    auto& identity = store.identity();
    identity.diagnostics.rejected += rejected;
    // Events left out of the reply count as unsettled, just like retryable ones. Nine settled of
    // ten after three failures gives four failures and a wait of 16000 ms, here without random
    // variation.
    if (settled.size() != sent.size()) {
      identity.failures = std::min(identity.failures + 1, kMaxFailures);
      identity.next_retry = now + backoff_base_ms(identity.failures);
    } else {
      identity.failures = 0;
      identity.next_retry = 0;
    }
    return store.save_identity();
  });
  if (!st) {
    out.refused = true;
    return out;
  }
  out.deleted = settled.size();
  out.rejected = rejected;
  return out;
}

void run_upload(UploadJob job) {
  const ExchangeResult exchange = collector_exchange(
      job.config, *job.http, &job.batch, job.fetch_policy, *job.shared, job.generation, *job.clock);
  UploadResult result;
  result.flush_reply = std::move(job.flush_reply);
  result.batch = std::move(job.batch);
  result.identity_generation = job.identity_generation;
  result.receipts = exchange.receipts;
  result.retry_after_ms = exchange.retry_after_ms;
  result.policy = exchange.policy;
  result.generation = job.generation;
  (void)job.results.send_waiting(std::move(result));
}

void QueueWorker::upload_step(bool enabled, bool active,
                              std::optional<ReplySlot<FlushReport>::Sender> flush) {
  auto answer_flush = [&](std::uint64_t uploaded) {
    if (flush) flush->answer(FlushReport{uploaded, queued_now()});
    flush.reset();
  };
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    generation = shared_->generation;
  }
  // While an upload runs, or while the worker lags behind the shared generation, a flush is
  // answered at once with nothing uploaded.
  if (!active || upload_in_flight_ || generation != last_generation_) {
    answer_flush(0);
    return;
  }
  const std::int64_t now = wall_ms();
  std::vector<CapturedEvent> batch;
  if (enabled && store_ && http_ && store_->identity().enabled &&
      now >= store_->identity().next_retry && now < config_.expires_at_ms &&
      read_batch(now, batch) && !batch.empty()) {
    UploadJob job;
    job.config = config_;
    job.http = http_;
    job.batch = std::move(batch);
    job.identity_generation = store_->identity().generation;
    job.fetch_policy = now - last_policy_time_ >= kPolicyRefreshMs;
    job.shared = shared_;
    job.generation = last_generation_;
    // The reply slot travels with the job, so this flush is answered only when apply_result
    // handles the outcome.
    job.flush_reply = std::move(flush);
    job.results = Channel<UploadResult>::Sender(result_sender_);
    job.clock = clock_;
    last_upload_check_ = clock_->monotonic_now();
    if (start_upload(std::move(job))) {
      upload_in_flight_ = true;
    } else {
      ++local_failures_;
    }
    return;
  }
  answer_flush(0);
  last_upload_check_ = clock_->monotonic_now();
}

bool QueueWorker::read_batch(std::int64_t now, std::vector<CapturedEvent>& batch) {
  if (!store_->prune_events(now)) return false;
  auto payloads = store_->select_batch();
  if (!payloads) return false;
  std::size_t used = kEnvelopeBytes;
  for (const auto& payload : *payloads) {
    used += payload.size();
    // With payloads of 2000 bytes, 31 fit: 512 + 30 * 2001 + 2000 = 62542. One more would reach
    // 64543, past the budget, so it stays queued for a later batch.
    if (used > kBatchByteBudget) break;
    auto event = read_captured_event(payload);
    if (!event) {
      batch.clear();
      return false;
    }
    batch.push_back(std::move(event).value());
    used += 1;
  }
  return true;
}

void QueueWorker::apply_result(UploadResult result) {
  // Cleared before the generation check, since a stale result also ends its upload; otherwise no
  // further upload could start.
  upload_in_flight_ = false;
  std::uint64_t uploaded = 0;
  if (result.generation == last_generation_ && store_) {
    const std::int64_t now = wall_ms();
    const double u = options_.jitter ? options_.jitter() : thread_uniform();
    // A disabled verdict skips the receipts. Raising the shared generation makes upload_step hold
    // back until the worker has caught up.
    if (result.policy == PolicyState::kDisabled) {
      std::lock_guard lock(shared_->mutex);
      shared_->enabled = false;
      ++shared_->generation;
    } else {
      if (!result.receipts) {
        record_failure(*store_, result.identity_generation, now, result.retry_after_ms, u);
      } else {
        const ReceiptOutcome outcome = apply_receipts(
            *store_, result.batch, result.identity_generation, *result.receipts, now);
        if (outcome.refused) {
          record_failure(*store_, result.identity_generation, now, result.retry_after_ms, u);
          ++local_failures_;
        }
        // Rejected events were deleted but not taken by the collector: two deleted with one
        // rejected reports one.
        uploaded = outcome.deleted - outcome.rejected;
      }
      // Only an enabled verdict restarts the refresh interval, so after a failed fetch the next
      // upload asks again.
      if (result.policy == PolicyState::kEnabled) last_policy_time_ = now;
    }
  }
  if (result.flush_reply) result.flush_reply->answer(FlushReport{uploaded, queued_now()});
}

}  // namespace ovrim::analytics

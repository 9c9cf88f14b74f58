/*
 * Runs jobs on several threads and still hands them on in queue order. A job enters its lane first
 * and the pool second; a worker runs the work function, which calls the lane's complete, and that
 * delivers whatever finished run stands at the front. Lane and pool each guard their own ring with
 * their own mutex, and neither holds it while calling out. Without threads, run_pending does the
 * workers' part in the calling thread.
 */
#include "engine/wireguard/pipeline.hpp"

#include <algorithm>
#include <array>

namespace ovrim::engine::wireguard {

void PipelineLane::enqueue(PipelineJob& job) {
  job.lane = this;
  job.done = false;
  std::lock_guard lock(mu_);
  order_.push_back(&job);
}

void PipelineLane::complete(PipelineJob& job) {
  std::array<PipelineJob*, kMaxRun> run;
  std::unique_lock lock(mu_);
  job.done = true;
  // The delivering thread looks at the front again under this mutex before it gives up the role,
  // so the job is picked up there. It may already be handed on once the lock is released.
  if (delivering_) return;
  delivering_ = true;
  for (;;) {
    std::size_t n = 0;
    while (n < run.size() && !order_.empty() && order_.front()->done) {
      run[n++] = order_.front();
      order_.pop_front();
    }
    if (n == 0) {
      // The flag is cleared under the same lock that found the front unfinished. Otherwise a job
      // completed in between would be left with nobody to deliver it.
      delivering_ = false;
      return;
    }
    // Unlocked, other threads can enqueue and complete during a slow delivery; the flag alone
    // keeps deliveries one at a time.
    lock.unlock();
    deliver_(std::span<PipelineJob* const>(run.data(), n));
    lock.lock();
  }
}

std::size_t PipelineLane::pending() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

WorkerPool::WorkerPool(std::size_t threads, Work work) : work_(std::move(work)), count_(threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a worker about to wait cannot miss both the flag and the
    // notification.
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

namespace {
// Jobs one idle worker is woken for: a batch of packets wakes a few workers, not one per packet.
constexpr std::size_t kJobsPerWake = 8;
// Jobs a worker takes from the queue at once at most.
constexpr std::size_t kMaxGrab = 16;
}  // namespace

std::size_t WorkerPool::workers_to_wake() const {
  // Rounds up: 17 queued jobs ask for (17 + 7) / 8 = 3 workers, or fewer if fewer are idle.
  return std::min(idle_, (queue_.size() + kJobsPerWake - 1) / kJobsPerWake);
}

void WorkerPool::submit(PipelineJob& job) {
  std::size_t wake = 0;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(&job);
    wake = workers_to_wake();
  }
  if (wake != 0) cv_.notify_one();
}

void WorkerPool::defer(PipelineJob& job) {
  std::lock_guard lock(mu_);
  queue_.push_back(&job);
}

void WorkerPool::run_pending() {
  if (!threads_.empty()) {
    std::size_t wake = 0;
    {
      std::lock_guard lock(mu_);
      wake = workers_to_wake();
    }
    if (wake == count_) {
      cv_.notify_all();
    } else {
      for (std::size_t i = 0; i < wake; ++i) cv_.notify_one();
    }
    return;
  }
  for (;;) {
    PipelineJob* job = nullptr;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
    }
    // Runs unlocked, because the work may queue further jobs, which this loop then finds.
    work_(*job);
  }
}

void WorkerPool::loop() {
  std::array<PipelineJob*, kMaxGrab> taken;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!stopping_ && queue_.empty()) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
    }
    if (stopping_) return;
    // A share of the queue, so that the other workers woken for it find theirs.
    const std::size_t share = (queue_.size() + count_ - 1) / count_;
    // With 4 workers, 40 queued jobs give a share of 10, while 100 give 25, cut to 16. The share
    // is rounded up from a queue that is not empty, so it is at least 1 and at most the queue's
    // size.
    const std::size_t n = std::clamp<std::size_t>(share, 1, kMaxGrab);
    for (std::size_t i = 0; i < n; ++i) {
      taken[i] = queue_.front();
      queue_.pop_front();
    }
    lock.unlock();
    for (std::size_t i = 0; i < n; ++i) work_(*taken[i]);
    lock.lock();
  }
}

}  // namespace ovrim::engine::wireguard

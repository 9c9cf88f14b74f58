#include "engine/wireguard/pipeline.hpp"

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
  if (delivering_) return;
  delivering_ = true;
  for (;;) {
    std::size_t n = 0;
    while (n < run.size() && !order_.empty() && order_.front()->done) {
      run[n++] = order_.front();
      order_.pop_front();
    }
    if (n == 0) {
      delivering_ = false;
      return;
    }
    lock.unlock();
    deliver_(std::span<PipelineJob* const>(run.data(), n));
    lock.lock();
  }
}

std::size_t PipelineLane::pending() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

WorkerPool::WorkerPool(std::size_t threads, Work work) : work_(std::move(work)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void WorkerPool::submit(PipelineJob& job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(&job);
  }
  if (!threads_.empty()) cv_.notify_one();
}

void WorkerPool::run_pending() {
  if (!threads_.empty()) return;
  for (;;) {
    PipelineJob* job = nullptr;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
    }
    work_(*job);
  }
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    PipelineJob* job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    work_(*job);
    lock.lock();
  }
}

}  // namespace ovrim::engine::wireguard

#pragma once
// Parallel work that keeps its order: jobs of one lane (one peer's direction) are handed to any of
// several worker threads, and a lane hands its jobs on strictly in the order they were queued,
// however the workers finish. With no worker threads the jobs wait until a caller runs them, so a
// device without workers stays synchronous.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace ovrim::engine::wireguard {

class PipelineLane;
struct PipelineJob;

// A FIFO of jobs in a ring that only grows (doubling), so that a steady flow allocates nothing.
class JobRing {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  PipelineJob* front() const { return slots_[head_]; }
  void push_back(PipelineJob* job) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()] = job;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }

 private:
  void grow() {
    std::vector<PipelineJob*> bigger(slots_.empty() ? 64 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = slots_[(head_ + i) % slots_.size()];
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<PipelineJob*> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The part of a job the pipeline needs; the owner derives its jobs from it.
struct PipelineJob {
  PipelineLane* lane = nullptr;
  bool done = false;  // guarded by the lane
};

// The order of one lane's jobs. Jobs are queued in order by one caller at a time (the owner's
// lock); `complete` may be called from any thread. Ready jobs at the front are handed to the
// deliver function by one thread at a time, so deliveries never overtake each other.
class PipelineLane {
 public:
  // Called with a run of finished jobs, oldest first; the jobs belong to the callee from then on.
  using Deliver = std::function<void(std::span<PipelineJob* const>)>;
  // Jobs handed to one deliver call at most; the rest follow in the next call.
  static constexpr std::size_t kMaxRun = 64;

  explicit PipelineLane(Deliver deliver) : deliver_(std::move(deliver)) {}
  PipelineLane(const PipelineLane&) = delete;
  PipelineLane& operator=(const PipelineLane&) = delete;

  void enqueue(PipelineJob& job);
  // Marks the job finished and delivers every finished job at the front, unless another thread
  // is delivering already (that thread then takes this one too).
  void complete(PipelineJob& job);
  // Jobs queued and not yet delivered.
  std::size_t pending() const;

 private:
  Deliver deliver_;
  mutable std::mutex mu_;
  JobRing order_;
  bool delivering_ = false;
};

// Worker threads that run each submitted job once. The work function finishes a job by calling
// its lane's `complete`.
class WorkerPool {
 public:
  using Work = std::function<void(PipelineJob&)>;

  // `threads` 0: nothing runs until `run_pending`.
  WorkerPool(std::size_t threads, Work work);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job and wakes a worker for it.
  void submit(PipelineJob& job);
  // Queues the job without waking anybody: a caller that queues a batch wakes the workers once,
  // with `run_pending`, when the batch is in.
  void defer(PipelineJob& job);
  // Hands the queued jobs on. Without worker threads: runs them in the calling thread until none
  // is left, including jobs that running them queues. With threads: wakes as many idle workers as
  // the queue keeps busy.
  void run_pending();
  // Ends the threads; jobs not yet started stay unrun.
  void stop();
  std::size_t threads() const { return threads_.size(); }

 private:
  void loop();
  // Idle workers the queued jobs keep busy; called with `mu_` held.
  std::size_t workers_to_wake() const;

  Work work_;
  const std::size_t count_;  // worker threads, fixed before they start
  std::mutex mu_;
  std::condition_variable cv_;
  JobRing queue_;
  std::size_t idle_ = 0;  // workers waiting on `cv_`
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ovrim::engine::wireguard

#include "engine/wireguard/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace ovrim::engine::wireguard {
namespace pipeline_test {
namespace {

struct NumberedJob : PipelineJob {
  int lane_number = 0;
  int sequence = 0;
};

// Records what a lane delivered, and whether two deliveries ever overlapped.
struct Recorder {
  std::vector<int> delivered;
  std::vector<std::size_t> runs;
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};

  PipelineLane::Deliver deliver() {
    return [this](std::span<PipelineJob* const> jobs) {
      if (inside.exchange(true)) overlapped = true;
      runs.push_back(jobs.size());
      for (auto* j : jobs) delivered.push_back(static_cast<NumberedJob*>(j)->sequence);
      inside = false;
    };
  }
};

// Growing while the ring has wrapped around keeps the order.
TEST(JobRing, StaysFirstInFirstOutAcrossWrapAndGrowth) {
  std::vector<NumberedJob> jobs(400);
  for (int i = 0; i < 400; ++i) jobs[i].sequence = i;
  JobRing ring;
  int next_in = 0;
  int next_out = 0;
  for (const auto& [push, pop] : {std::pair{50, 40}, {30, 30}, {200, 100}, {120, 230}}) {
    for (int i = 0; i < push; ++i) ring.push_back(&jobs[next_in++]);
    for (int i = 0; i < pop; ++i) {
      ASSERT_EQ(static_cast<NumberedJob*>(ring.front())->sequence, next_out++);
      ring.pop_front();
    }
  }
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(next_out, 400);
}

TEST(PipelineLane, DeliversOnlyTheFinishedFrontInQueueOrder) {
  Recorder r;
  PipelineLane lane(r.deliver());
  std::vector<NumberedJob> jobs(5);
  for (int i = 0; i < 5; ++i) {
    jobs[i].sequence = i;
    lane.enqueue(jobs[i]);
  }
  // Finishing out of order: nothing leaves until the oldest is done, then the whole ready run.
  lane.complete(jobs[3]);
  lane.complete(jobs[1]);
  EXPECT_TRUE(r.delivered.empty());
  lane.complete(jobs[0]);
  EXPECT_EQ(r.delivered, (std::vector<int>{0, 1}));
  lane.complete(jobs[2]);
  EXPECT_EQ(r.delivered, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(lane.pending(), 1u);
  lane.complete(jobs[4]);
  EXPECT_EQ(r.delivered, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(r.runs, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(lane.pending(), 0u);
}

TEST(WorkerPool, WithoutThreadsJobsRunOnlyWhenTheCallerRunsThem) {
  Recorder r;
  PipelineLane lane(r.deliver());
  int ran = 0;
  WorkerPool pool(0, [&](PipelineJob& j) {
    ++ran;
    j.lane->complete(j);
  });
  std::vector<NumberedJob> jobs(3);
  for (int i = 0; i < 3; ++i) {
    jobs[i].sequence = i;
    lane.enqueue(jobs[i]);
    pool.submit(jobs[i]);
  }
  EXPECT_EQ(ran, 0);
  pool.run_pending();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(r.delivered, (std::vector<int>{0, 1, 2}));
}

// Batches queued without a wake run once the caller hands them on, whatever their size and however
// many workers sleep; a job that queues a follow-up from a worker gets it run without a hand-on.
TEST(WorkerPool, DeferredBatchesRunOnceHandedOnAndFollowUpsRunWithoutOne) {
  Recorder r;
  PipelineLane lane(r.deliver());
  std::vector<NumberedJob> jobs(4000);
  std::atomic<int> finished{0};
  std::atomic<int> next_follow_up{2000};
  WorkerPool* pool_ptr = nullptr;
  WorkerPool pool(4, [&](PipelineJob& j) {
    auto& job = static_cast<NumberedJob&>(j);
    if (job.lane_number == 1) {  // the last of its batch: queue one more from the worker
      auto& extra = jobs[next_follow_up++];
      extra.sequence = job.sequence + 1;
      lane.enqueue(extra);
      pool_ptr->defer(extra);
    }
    j.lane->complete(j);
    ++finished;
  });
  pool_ptr = &pool;
  int sequence = 0;
  int expected_total = 0;
  int taken = 0;
  for (int round = 0; round < 40; ++round) {
    const int size = 1 + (round * 13) % 40;
    for (int i = 0; i < size; ++i) {
      auto& job = jobs[taken++];
      job.sequence = sequence++;
      job.lane_number = i == size - 1 ? 1 : 0;
      lane.enqueue(job);
      pool.defer(job);
    }
    ++sequence;  // the follow-up's place
    expected_total += size + 1;
    pool.run_pending();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished < expected_total && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(finished, expected_total) << "round " << round;
  }
  pool.stop();
  std::vector<int> expected(static_cast<std::size_t>(sequence));
  for (int i = 0; i < sequence; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(r.delivered, expected);
  EXPECT_FALSE(r.overlapped);
}

// Several lanes share four workers whose jobs take uneven time: each lane still delivers in
// queue order, one delivery at a time.
TEST(WorkerPool, LanesKeepTheirOrderUnderParallelWorkers) {
  constexpr int kLanes = 3;
  constexpr int kJobs = 4000;
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::vector<std::unique_ptr<PipelineLane>> lanes;
  for (int l = 0; l < kLanes; ++l) {
    recorders.push_back(std::make_unique<Recorder>());
    lanes.push_back(std::make_unique<PipelineLane>(recorders.back()->deliver()));
  }
  std::atomic<int> finished{0};
  std::atomic<std::uint64_t> sink{0};
  WorkerPool pool(4, [&](PipelineJob& j) {
    auto& job = static_cast<NumberedJob&>(j);
    // Uneven work, so that later jobs often finish first.
    std::uint64_t x = static_cast<std::uint64_t>(job.sequence);
    for (int i = 0; i < (job.sequence * 7919) % 3000; ++i) x = x * 6364136223846793005ULL + 1;
    sink += x;
    j.lane->complete(j);
    ++finished;
  });
  std::vector<NumberedJob> jobs(kLanes * kJobs);
  for (int i = 0; i < kJobs; ++i) {
    for (int l = 0; l < kLanes; ++l) {
      auto& job = jobs[i * kLanes + l];
      job.lane_number = l;
      job.sequence = i;
      lanes[l]->enqueue(job);
      pool.submit(job);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished < kLanes * kJobs && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pool.stop();
  ASSERT_EQ(finished, kLanes * kJobs);
  std::vector<int> expected(kJobs);
  for (int i = 0; i < kJobs; ++i) expected[i] = i;
  for (int l = 0; l < kLanes; ++l) {
    EXPECT_EQ(recorders[l]->delivered, expected) << "lane " << l;
    EXPECT_FALSE(recorders[l]->overlapped) << "lane " << l;
    EXPECT_EQ(lanes[l]->pending(), 0u);
  }
}

}  // namespace
}  // namespace pipeline_test
}  // namespace ovrim::engine::wireguard

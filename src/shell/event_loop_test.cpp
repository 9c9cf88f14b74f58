#include "shell/event_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace ovrim::shell {
namespace {

TEST(EventLoop, RunsPostedTasksInOrderOnItsThreadAndReturnsTheStopCode) {
  EventLoop loop;
  std::vector<int> seen;
  std::thread::id task_thread;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(loop.post([&, i] {
      seen.push_back(i);
      task_thread = std::this_thread::get_id();
    }));
  }
  ASSERT_TRUE(loop.post([&] { loop.stop(7); }));
  EXPECT_EQ(loop.run(), 7);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(task_thread, std::this_thread::get_id());
  EXPECT_FALSE(loop.post([] {}));
}

TEST(EventLoop, RunAndWaitFromAnotherThreadWaitsForTheResultAndRunsInlineOnTheLoop) {
  EventLoop loop;
  std::atomic<bool> inline_ran{false};
  auto other = std::async(std::launch::async, [&] {
    int value = 0;
    const bool ran = loop.run_and_wait([&] {
      EXPECT_TRUE(loop.on_loop_thread());
      // A window operation made from a task on the loop runs inline instead of deadlocking.
      inline_ran = loop.run_and_wait([&] { value = 42; });
    });
    loop.stop(0);
    return std::make_pair(ran, value);
  });
  EXPECT_EQ(loop.run(), 0);
  const auto [ran, value] = other.get();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(inline_ran);
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(loop.on_loop_thread());
}

TEST(EventLoop, AWaiterIsReleasedWhenTheLoopEndsBeforeItsTaskRuns) {
  EventLoop loop;
  std::promise<void> blocker_started;
  std::promise<void> release_blocker;
  ASSERT_TRUE(loop.post([&] {
    blocker_started.set_value();
    release_blocker.get_future().wait();
    loop.stop(3);
  }));
  std::thread runner([&] { EXPECT_EQ(loop.run(), 3); });
  blocker_started.get_future().wait();
  bool task_ran = false;
  auto waiter =
      std::async(std::launch::async, [&] { return loop.run_and_wait([&] { task_ran = true; }); });
  // Usually the waiting task is queued behind the blocker and dropped when the blocker ends the
  // loop; if it comes too late it is refused. Either way it never runs and the waiter returns.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release_blocker.set_value();
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(task_ran);
  runner.join();
  EXPECT_TRUE(loop.ended());
  EXPECT_FALSE(loop.run_and_wait([] {}));
}

}  // namespace
}  // namespace ovrim::shell

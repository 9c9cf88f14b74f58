/*
 * Checks the order of service and the cancelling of a waiter. Each test first takes the lock
 * itself, so that the spawned tasks have to queue, and watches `waiting()` to know when they have.
 */
#include "service/async_mutex.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>

#include <mutex>
#include <vector>

#include "service/test_support.hpp"

namespace ovrim::service {
namespace {

using testing::eventually;
using testing::TestRuntime;

// Records who got the lock, under a mutex of its own, so it does not lean on the lock being
// tested.
struct Order {
  std::mutex mutex;
  std::vector<int> taken;
  void add(int who) {
    std::lock_guard lock(mutex);
    taken.push_back(who);
  }
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return taken;
  }
};

// The guard lives to the end of the coroutine and then passes the lock on. An abandoned wait gives
// no guard and records nothing.
asio::awaitable<void> take_and_release(AsyncMutex& mutex, Order& order, int who) {
  auto guard = co_await mutex.lock();
  if (guard) order.add(who);
}

TEST(AsyncMutex, WaitersAreServedInTheOrderTheyCame) {
  TestRuntime runtime;
  AsyncMutex mutex;
  Order order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<std::future<void>> waiters;
  for (int who = 1; who <= 5; ++who) {
    waiters.push_back(runtime.spawn(take_and_release(mutex, order, who)));
    // The next task is spawned once this one is in the queue; otherwise the order of arrival would
    // be open.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(who); }));
  }
  EXPECT_FALSE(mutex.try_lock());  // free for nobody while others wait
  held->unlock();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order.get(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, AnAbandonedWaiterLeavesTheQueue) {
  TestRuntime runtime;
  AsyncMutex mutex;
  Order order;
  auto held = mutex.try_lock();
  asio::cancellation_signal cancel;
  std::atomic<bool> abandoned_done{false};
  const auto strand = runtime.strand();
  // Runs on a strand so that the cancellation below can be posted to the same one: a cancellation
  // signal must not be emitted while the task is using its slot on another thread.
  asio::co_spawn(strand, take_and_release(mutex, order, 1),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr) { abandoned_done = true; }));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  auto second = runtime.spawn(take_and_release(mutex, order, 2));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return abandoned_done.load(); }));
  // Checked while the lock is still held, so the first waiter left through its cancellation and
  // not through a hand-over.
  EXPECT_EQ(mutex.waiting(), 1u);
  held->unlock();
  second.get();
  EXPECT_EQ(order.get(), (std::vector<int>{2}));
  // The lock is free again, so the abandoned waiter did not keep it.
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace ovrim::service

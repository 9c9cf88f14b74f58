/*
 * Checks both kinds of signal: the one kept until it is taken and the one that reaches only those
 * waiting. Notification is driven by direct calls; the broadcast tests run waiting coroutines on a
 * test runtime and then collect their results.
 */
#include "service/notification.hpp"

#include <gtest/gtest.h>

#include "service/service_state.hpp"
#include "service/test_support.hpp"

namespace ovrim::service {
namespace {

using testing::eventually;
using testing::TestRuntime;

TEST(Notification, KeepsOneSignalUntilTaken) {
  Notification n;
  EXPECT_FALSE(n.take());
  n.signal();
  n.signal();
  EXPECT_TRUE(n.pending());
  EXPECT_TRUE(n.take());
  EXPECT_FALSE(n.take());
}

TEST(Notification, WakesTheAttachedWaiter) {
  TestRuntime runtime;
  Notification n;
  auto wake = std::make_shared<WakeSignal>(runtime.strand());
  n.attach(wake);
  n.signal();
  EXPECT_TRUE(wake->try_take());
  // try_take() above used up the wake-up, so a false answer below means the detached signal gave
  // none.
  n.attach(nullptr);
  n.signal();
  EXPECT_FALSE(wake->try_take());
  EXPECT_TRUE(n.take());
}

TEST(ChangeNotification, WakesWhoWaitsAndKeepsNothing) {
  TestRuntime runtime;
  ChangeNotification change;
  change.notify_all();  // nobody waits: nothing is kept
  std::atomic<int> woken{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    const bool fired = co_await change.wait();
    if (fired) ++woken;
  };
  auto a = runtime.spawn(waiter());
  auto b = runtime.spawn(waiter());
  // Both waiters must be registered first: a notify_all() that ran earlier would be lost to them,
  // and get() would wait forever.
  ASSERT_TRUE(eventually([&] { return change.waiting() == 2; }));
  EXPECT_EQ(woken.load(), 0);
  change.notify_all();
  a.get();
  b.get();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(change.waiting(), 0u);
}

TEST(ChangeNotification, AGenerationChangeIsNeverMissed) {
  TestRuntime runtime;
  ServiceState state(false, nullptr);
  auto waiter = runtime.spawn(state.wait_generation_change(0));
  {
    std::lock_guard lock(state.state_lock);
    EXPECT_EQ(state.advance_generation(), 1u);
  }
  // Woken if it was waiting, or returned at once if it registered after the change.
  EXPECT_TRUE(waiter.get());
  // The generation is already 1 and is not advanced again, so this wait has to end without a new
  // signal.
  EXPECT_TRUE(testing::run_task(state.wait_generation_change(0)));
  EXPECT_EQ(state.generation(), 1u);
}

}  // namespace
}  // namespace ovrim::service

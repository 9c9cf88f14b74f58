#include "routing_core/startup_watchdog.hpp"

#include <gtest/gtest.h>

#include "routing_core/test_output.hpp"

namespace ovrim::routing_core {
namespace {

using engine::WaitMarkers;
using engine::WaitPoint;

// A timer the test drives: each pause waits until the test lets it elapse or the watchdog stops.
class StepTimer final : public WatchdogTimer {
 public:
  bool pause(std::chrono::seconds d) override {
    std::unique_lock lock(mutex_);
    requested_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_ || released_ >= requested_.size(); });
    return !stopped_ || released_ >= requested_.size();
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Lets the pending pause elapse once the watchdog has asked for it.
  void elapse() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requested_.size() > released_; });
    ++released_;
    cv_.notify_all();
  }
  std::vector<std::chrono::seconds> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> requested_;
  std::size_t released_ = 0;
  bool stopped_ = false;
};

TEST(StartupWatchdog, ClassifiesTheDeepestMarkedOperation) {
  WaitMarkers markers;
  EXPECT_EQ(startup_wait_stage(markers), "coreWaitOther");
  WaitMarkers::Scope network(markers, WaitPoint::kNetwork);
  EXPECT_EQ(startup_wait_stage(markers), "coreWaitNetwork");
  WaitMarkers::Scope adapter(markers, WaitPoint::kAdapter);
  WaitMarkers::Scope driver(markers, WaitPoint::kDriverLoad);
  EXPECT_EQ(startup_wait_stage(markers), "coreWaitDriverLoad");
}

TEST(StartupWatchdog, ReportsAtFiveFifteenAndFortyFiveSecondsThenEnds) {
  WaitMarkers markers;
  test::RecordingOutput out;
  auto timer = std::make_unique<StepTimer>();
  StepTimer& t = *timer;
  StartupWatchdog dog(out, markers, std::move(timer));
  {
    WaitMarkers::Scope session(markers, WaitPoint::kTunSession);
    dog.start();
    t.elapse();
    ASSERT_TRUE(out.wait_for_lines(1));
  }
  WaitMarkers::Scope wg(markers, WaitPoint::kWireGuard);
  t.elapse();
  ASSERT_TRUE(out.wait_for_lines(2));
  t.elapse();
  ASSERT_TRUE(out.wait_for_lines(3));
  dog.stop();
  EXPECT_EQ(out.lines(),
            (std::vector<std::string>{"stage coreWaitTunSession", "stage coreWaitWireguard",
                                      "stage coreWaitWireguard"}));
  EXPECT_EQ(t.requested(),
            (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(10),
                                               std::chrono::seconds(30)}));
}

TEST(StartupWatchdog, StoppedBeforeTheFirstCheckWritesNothing) {
  WaitMarkers markers;
  test::RecordingOutput out;
  StartupWatchdog dog(out, markers, std::make_unique<StepTimer>());
  dog.start();
  dog.stop();
  EXPECT_TRUE(out.lines().empty());
}

}  // namespace
}  // namespace ovrim::routing_core

// The single instance of the Windows build with names of this run: the start-up mutex and the
// hand-over of a later launch's arguments through the instance pipe.

#include "shell/windows/single_instance_windows.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace ovrim::shell::windows_host {
namespace {

std::string unique_suffix() {
  std::random_device random;
  return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random());
}

TEST(WindowsSingleInstance, TheProductNamesAreThoseOfTheSessionAndUser) {
  const auto name = instance_pipe_name();
  ASSERT_TRUE(name.ok());
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(
      name->rfind("\\\\.\\pipe\\com.ovrimvpn.desktop-instance-" + std::to_string(session) + "-S-1-",
                  0),
      0U);
  EXPECT_EQ(kStartupMutexName, L"Local\\com.ovrimvpn.desktop-startup-registration");
}

TEST(WindowsSingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  const std::string pipe = "\\\\.\\pipe\\ovrim-test-instance-" + unique_suffix();
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> heard;
  auto first =
      claim_instance_on(pipe, SecondLaunch{{"quillet.exe"}, "C:\\"}, [&](SecondLaunch launch) {
        std::lock_guard lock(m);
        heard.push_back(std::move(launch));
        cv.notify_all();
      });
  ASSERT_TRUE(first.ok()) << first.code();
  ASSERT_TRUE(first->listener);
  for (int i = 0; i < 2; ++i) {
    const SecondLaunch later{
        {"quillet.exe", "com.ovrimvpn.desktop://auth/callback?code=" + std::to_string(i)},
        "C:\\Users\\ä"};
    auto second = claim_instance_on(pipe, later, nullptr);
    ASSERT_TRUE(second.ok()) << second.code() << " " << second.error().detail;
    EXPECT_FALSE(second->listener);
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() == 2; }));
  EXPECT_EQ(heard[1].args, (std::vector<std::string>{
                               "quillet.exe", "com.ovrimvpn.desktop://auth/callback?code=1"}));
  EXPECT_EQ(heard[1].working_dir, "C:\\Users\\ä");
}

TEST(WindowsSingleInstance, TheStartupMutexIsHeldUntilReleasedAndABusyWaitEnds) {
  const std::wstring name =
      L"Local\\ovrim-test-startup-" + std::wstring(unique_suffix().begin(), unique_suffix().end());
  common::ManualClock clock;
  const SleepFor sleep = [&](std::chrono::milliseconds d) { clock.advance(d); };
  auto held = take_named_startup_lock(name, clock, sleep);
  ASSERT_TRUE(held.ok());
  // Another thread is another owner: it waits the whole time, then gives up.
  std::thread other([&] {
    common::ManualClock other_clock;
    const SleepFor other_sleep = [&](std::chrono::milliseconds d) { other_clock.advance(d); };
    auto busy = take_named_startup_lock(name, other_clock, other_sleep);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.code(), "timeout");
    EXPECT_EQ(busy.error().detail, kStartupLockBusy);
  });
  other.join();
  held->reset();
  std::thread again([&] {
    common::ManualClock other_clock;
    const SleepFor other_sleep = [&](std::chrono::milliseconds d) { other_clock.advance(d); };
    auto taken = take_named_startup_lock(name, other_clock, other_sleep);
    EXPECT_TRUE(taken.ok());
  });
  again.join();
}

}  // namespace
}  // namespace ovrim::shell::windows_host

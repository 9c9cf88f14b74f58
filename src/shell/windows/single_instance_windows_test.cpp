// The single instance of the Windows build with names of this run: the start-up mutex and the
// hand-over of a later launch's arguments through the instance pipe.

#include "shell/windows/single_instance_windows.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace ovrim::shell::windows_host {
namespace {

// The process id keeps test programs running side by side apart; the random number separates the
// instances within one of them.
std::string unique_suffix() {
  std::random_device random;
  return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random());
}

// The first launch, serving a pipe of this run, and what it heard.
struct RunningInstance {
  // Member order matters: the claim below uses this name, and its callback uses the mutex, the
  // condition and the list.
  std::string pipe = "\\\\.\\pipe\\ovrim-test-instance-" + unique_suffix();
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> heard;
  // Declared last, so it is destroyed first: the listener's thread has been joined before the
  // members its callback touches go away.
  common::Result<InstanceClaim> claim =
      claim_instance_on(pipe, SecondLaunch{{"quillet.exe"}, "C:\\"}, [this](SecondLaunch launch) {
        // This runs on the listener's thread while the test reads from its own.
        std::lock_guard lock(m);
        heard.push_back(std::move(launch));
        cv.notify_all();
      });

  // The launches heard once there are `n`; nothing after 10 s.
  std::optional<std::vector<SecondLaunch>> wait_for(std::size_t n) {
    // Returns a copy made under the lock, so the test can read it while the listener may still add
    // launches.
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() >= n; })) {
      return std::nullopt;
    }
    return heard;
  }
};

TEST(WindowsSingleInstance, TheProductNamesAreThoseOfTheSessionAndUser) {
  const auto name = instance_pipe_name();
  ASSERT_TRUE(name.ok());
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  // rfind with start 0 matches at the very beginning or not at all, so this is a prefix test. The
  // rest of the SID differs per user and is left open.
  EXPECT_EQ(
      name->rfind("\\\\.\\pipe\\com.ovrimvpn.desktop-instance-" + std::to_string(session) + "-S-1-",
                  0),
      0U);
  EXPECT_EQ(kStartupMutexName, L"Local\\com.ovrimvpn.desktop-startup-registration");
}

TEST(WindowsSingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  RunningInstance first;
  ASSERT_TRUE(first.claim.ok()) << first.claim.code();
  ASSERT_TRUE(first.claim->listener);
  // The second round shows that the pipe end is usable again after a client has been served.
  for (int i = 0; i < 2; ++i) {
    const SecondLaunch later{
        {"quillet.exe", "com.ovrimvpn.desktop://auth/callback?code=" + std::to_string(i)},
        "C:\\Users\\ä"};
    // No callback is needed, as this claim is expected to hand over and never to listen.
    auto second = claim_instance_on(first.pipe, later, nullptr);
    ASSERT_TRUE(second.ok()) << second.code() << " " << second.error().detail;
    EXPECT_FALSE(second->listener);
  }
  // The answer is sent before the callback runs, so a finished hand-over does not yet mean the
  // launch is in the list.
  const auto heard = first.wait_for(2);
  ASSERT_TRUE(heard.has_value());
  // Clients are served one by one and reported before the next is accepted, so index 1 is the
  // launch with code=1.
  EXPECT_EQ((*heard)[1].args, (std::vector<std::string>{
                                  "quillet.exe", "com.ovrimvpn.desktop://auth/callback?code=1"}));
  // The non-ASCII letter checks that the text survives encoding and decoding.
  EXPECT_EQ((*heard)[1].working_dir, "C:\\Users\\ä");
}

TEST(WindowsSingleInstance, AnOversizedOrMalformedMessageIsDroppedAndTheNextLaunchIsHeard) {
  RunningInstance first;
  ASSERT_TRUE(first.claim.ok());
  // The name is plain ASCII, so widening it character by character is enough.
  const std::wstring name(first.pipe.begin(), first.pipe.end());
  const std::string too_long = {'\x01', '\x00', '\x01', '\x00'};  // 65537 bytes announced
  // The explicit count 4 keeps the zero bytes, which would otherwise end the literal. The length 2
  // is right for "[]", so it is the decoding that refuses this one.
  const std::string not_a_launch = std::string("\x02\x00\x00\x00", 4) + "[]";
  for (const std::string& bytes : {too_long, not_a_launch}) {
    // The instance makes its next pipe end only after it let the last connection go: wait for it.
    HANDLE raw = INVALID_HANDLE_VALUE;
    // At most 100 tries 50 ms apart, about 5 s.
    for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
      // Opened without the overlapped flag, so the write and the read below simply block.
      raw = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
      if (raw == INVALID_HANDLE_VALUE) Sleep(50);
    }
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(raw, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
    char answer = 0;
    // No answer: the instance lets the connection go.
    EXPECT_FALSE(ReadFile(raw, &answer, 1, &done, nullptr) && done == 1);
    CloseHandle(raw);
  }
  // This goes through the normal path, which itself waits while the pipe is still busy with the
  // last bad client.
  auto later =
      claim_instance_on(first.pipe, SecondLaunch{{"quillet.exe", "--background"}, "C:\\"}, nullptr);
  ASSERT_TRUE(later.ok()) << later.code();
  const auto heard = first.wait_for(1);
  ASSERT_TRUE(heard.has_value());
  // Exactly one: neither bad message reached the callback.
  ASSERT_EQ(heard->size(), 1U);
  EXPECT_EQ((*heard)[0].args, (std::vector<std::string>{"quillet.exe", "--background"}));
}

TEST(WindowsSingleInstance, TheStartupMutexIsHeldUntilReleasedAndABusyWaitEnds) {
  const std::wstring name =
      L"Local\\ovrim-test-startup-" + std::wstring(unique_suffix().begin(), unique_suffix().end());
  common::ManualClock clock;
  // Sleeping just moves the manual clock on, so a full timeout passes without real waiting.
  const SleepFor sleep = [&](std::chrono::milliseconds d) { clock.advance(d); };
  auto held = take_named_startup_lock(name, clock, sleep);
  ASSERT_TRUE(held.ok());
  // Another thread is another owner: it waits the whole time, then gives up.
  std::thread other([&] {
    // A clock of its own, so the two threads share nothing but the mutex. On the owning thread the
    // attempt would succeed, since Windows mutexes can be taken again by their owner.
    common::ManualClock other_clock;
    const SleepFor other_sleep = [&](std::chrono::milliseconds d) { other_clock.advance(d); };
    auto busy = take_named_startup_lock(name, other_clock, other_sleep);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.code(), "timeout");
    EXPECT_EQ(busy.error().detail, kStartupLockBusy);
  });
  // Joined before the release, so the failed attempt ran wholly while the lock was held.
  other.join();
  // Done on the thread that took the lock, as ReleaseMutex demands.
  held->reset();
  std::thread again([&] {
    common::ManualClock other_clock;
    const SleepFor other_sleep = [&](std::chrono::milliseconds d) { other_clock.advance(d); };
    // Taken and released on this same thread, when the result leaves the lambda's scope.
    auto taken = take_named_startup_lock(name, other_clock, other_sleep);
    EXPECT_TRUE(taken.ok());
  });
  again.join();
}

}  // namespace
}  // namespace ovrim::shell::windows_host

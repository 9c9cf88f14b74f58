/*
 * Runs restart_apps against a fake system on a manual clock, so two minutes of waiting take no
 * real time, and checks the returned word together with the calls that led to it. FakeSystem notes
 * closes, searches and starts in one list and the wait slices in another; tests script it through
 * its fields or replace single functions of the RestartSystem it builds. The remaining tests feed
 * JSON states to restart_still_routed, move values through the slot, split program paths and check
 * what the picker is launched with.
 */
#include "features/app_restart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "features/app_picker.hpp"

namespace ovrim::features::app_restart_test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Gives default handles, which is enough for search answers and slot values: there the code under
// test looks only at whether the list is empty or passes it on. A list that is waited for comes
// from handles_of.
ProcessList processes(std::initializer_list<std::uint32_t> pids) {
  ProcessList out;
  for (auto pid : pids) out.push_back({pid, platform::ProcessHandle()});
  return out;
}

// A system whose processes end after a set number of wait slices; every call is noted.
struct FakeSystem {
  common::ManualClock clock;
  std::optional<bool> elevated = false;
  bool posts = true;
  // Counts down as waits are made, so an entry is used up by one run.
  std::map<std::uint32_t, int> slices_to_end;         // missing: never ends
  std::vector<common::Result<ProcessList>> searches;  // answered in order, then none running
  common::Status start_answer;
  std::function<void()> on_wait;  // runs before each wait
  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> slices;

  // The functions capture this fake and its clock by address, so the fake has to stay in place for
  // as long as the returned system is used.
  RestartSystem system() {
    RestartSystem s;
    s.clock = &clock;
    s.elevated = [this] { return elevated; };
    s.close_windows = [this](const ProcessList& list) {
      std::string call = "close";
      for (const auto& p : list) {
        call += ' ';
        call += std::to_string(p.pid);
      }
      calls.push_back(call);
      return posts;
    };
    s.find_instances = [this](std::string_view path) -> common::Result<ProcessList> {
      calls.push_back("find " + std::string(path));
      // With nothing queued a search succeeds and finds no instance, which lets restart_apps go on
      // to the start.
      if (searches.empty()) return ProcessList{};
      auto next = std::move(searches.front());
      searches.erase(searches.begin());
      return next;
    };
    s.wait = [this](platform::ProcessHandle& handle, std::chrono::milliseconds slice) {
      // The hook runs before the slice is noted, so inside it slices.size() is the number of
      // earlier waits: 0 during the first one.
      if (on_wait) on_wait();
      slices.push_back(slice);
      // A wait takes some time even when it asks for none.
      clock.advance(std::max<std::chrono::milliseconds>(slice, 1ms));
      auto it = slices_to_end.find(handle.pid());
      // The count drops before the test: 2 times out once and ends on the second wait, while 1
      // ends on the first.
      if (it != slices_to_end.end() && --it->second <= 0) {
        return platform::WaitResult{platform::WaitOutcome::kEnded};
      }
      return platform::WaitResult{platform::WaitOutcome::kTimedOut};
    };
    s.start = [this](std::string_view path) {
      calls.push_back("start " + std::string(path));
      return start_answer;
    };
    return s;
  }
};

// Puts the pid into the handle as well, because the fake wait receives only the handle and looks
// up its slices by handle.pid().
ProcessList handles_of(std::initializer_list<std::uint32_t> pids) {
  ProcessList out;
  for (auto pid : pids) out.push_back({pid, platform::ProcessHandle(-1, pid)});
  return out;
}

TEST(RestartApps, ClosesWaitsForEachProcessInOrderAndStartsOnce) {
  FakeSystem fake;
  // Process 11 needs two slices and 12 one, which makes the three waits of 150 ms below. Process
  // 12 is not waited for until 11 has ended.
  fake.slices_to_end = {{11, 2}, {12, 1}};
  const auto cancel = make_restart_cancel();
  EXPECT_EQ(restart_apps("C:\\Apps\\a.exe", handles_of({11, 12}), cancel, fake.system()),
            std::nullopt);
  EXPECT_THAT(fake.calls,
              ElementsAre("close 11 12", "find C:\\Apps\\a.exe", "start C:\\Apps\\a.exe"));
  EXPECT_THAT(fake.slices, ElementsAre(150ms, 150ms, 150ms));
  EXPECT_TRUE(cancel->load()) << "the start is committed by setting the flag";
}

TEST(RestartApps, ElevatedOrUnreadableElevationNeverClosesAnything) {
  // True and unreadable have to give the same answer, and the empty call list shows that the check
  // comes before the close.
  for (const auto elevated : {std::optional<bool>(true), std::optional<bool>()}) {
    FakeSystem fake;
    fake.elevated = elevated;
    EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({1}), make_restart_cancel(), fake.system()),
              std::string("restartManually"));
    EXPECT_TRUE(fake.calls.empty());
  }
}

// With posts off, the search alone decides: a found instance asks for a manual restart, an empty
// answer ends quietly, and a failed search hands on its own word. None of the three waits or
// starts anything.
TEST(RestartApps, WithoutClosableWindowsItAsksForAManualRestartOnlyWhileTheAppRuns) {
  FakeSystem running;
  running.posts = false;
  running.searches.push_back(processes({5}));
  EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({5}), make_restart_cancel(), running.system()),
            std::string("restartManually"));
  FakeSystem exited;
  exited.posts = false;
  EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({5}), make_restart_cancel(), exited.system()),
            std::nullopt);
  EXPECT_THAT(exited.calls, ElementsAre("close 5", "find C:\\a.exe")) << "and it is not started";
  FakeSystem failing;
  failing.posts = false;
  failing.searches.push_back(common::make_error("appCloseFailed"));
  EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({5}), make_restart_cancel(), failing.system()),
            std::string("appCloseFailed"));
}

// Process 5 has no entry in slices_to_end, so each wait times out. The timeout returns before the
// second search, which is why the close is the only call noted.
TEST(RestartApps, AnAppIgnoringTheCloseTimesOutAfter120Seconds) {
  FakeSystem fake;
  EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({5}), make_restart_cancel(), fake.system()),
            std::string("restartCloseTimeout"));
  // 800 full slices use up the 120 s; one more wait of nothing finds the time gone.
  ASSERT_EQ(fake.slices.size(), 801u);
  EXPECT_EQ(fake.slices[799], 150ms);
  EXPECT_EQ(fake.slices.back(), 0ms);
  EXPECT_EQ(std::accumulate(fake.slices.begin(), fake.slices.end(), 0ms), kRestartCloseTimeout);
  EXPECT_THAT(fake.calls, ElementsAre("close 5"));
}

TEST(RestartApps, TheLastSliceIsTheRemainingTimeInWholeMilliseconds) {
  FakeSystem fake;
  fake.on_wait = [&] {
    // Time passes besides the waits themselves, so the remainder is not a whole slice.
    if (fake.slices.empty()) fake.clock.advance(119'800ms + 500us);
  };
  EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({5}), make_restart_cancel(), fake.system()),
            std::string("restartCloseTimeout"));
  // 49.5 ms are left after the first slice, then half a millisecond, then none.
  EXPECT_THAT(fake.slices, ElementsAre(150ms, 49ms, 0ms, 0ms));
}

TEST(RestartApps, ACancelDuringTheWaitEndsWithinOneSliceAndStartsNothing) {
  FakeSystem fake;
  const auto cancel = make_restart_cancel();
  fake.on_wait = [&] {
    // Three slices are noted when the fourth wait begins, so the flag is set during the fourth.
    // The loop reads it again only before a fifth, which never starts.
    if (fake.slices.size() == 3) cancel->store(true);
  };
  EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({5}), cancel, fake.system()), std::nullopt);
  EXPECT_EQ(fake.slices.size(), 4u) << "the slice under way ends, no further one starts";
  EXPECT_THAT(fake.calls, ElementsAre("close 5"));
}

TEST(RestartApps, ACancelBeforeTheStartIsHonouredAndOneAfterItChangesNothing) {
  FakeSystem before;
  before.slices_to_end = {{5, 1}};
  const auto cancel = make_restart_cancel();
  before.searches.push_back(ProcessList{});
  auto system = before.system();
  // Copied before the member is replaced; a lambda that called system.find_instances itself would
  // call itself without end.
  const auto find = system.find_instances;
  system.find_instances = [&](std::string_view path) {
    // The wait is already over here, so only the exchange just before the start can notice this
    // cancel.
    cancel->store(true);  // the user stops waiting while the instances are searched
    return find(path);
  };
  EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({5}), cancel, system), std::nullopt);
  EXPECT_THAT(before.calls, ElementsAre("close 5", "find C:\\a.exe"));

  FakeSystem after;
  after.slices_to_end = {{5, 1}};
  const auto late = make_restart_cancel();
  auto late_system = after.system();
  const auto start = late_system.start;
  late_system.start = [&](std::string_view path) {
    // The flag is already true by now, because the restart set it when it committed. Storing true
    // again changes nothing and the start goes through.
    late->store(true);
    return start(path);
  };
  EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({5}), late, late_system), std::nullopt);
  EXPECT_THAT(after.calls, ElementsAre("close 5", "find C:\\a.exe", "start C:\\a.exe"));
}

TEST(RestartApps, AnAppThatRestartedItselfIsNotStartedASecondTime) {
  FakeSystem fake;
  fake.slices_to_end = {{5, 1}};
  // The search after the wait finds a new pid, 6, so the program is back without help. That counts
  // as done, not as an error.
  fake.searches.push_back(processes({6}));
  EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({5}), make_restart_cancel(), fake.system()),
            std::nullopt);
  EXPECT_THAT(fake.calls, ElementsAre("close 5", "find C:\\a.exe"));
}

// A failed wait and a failed second search each get a fixed word, whatever the cause, so
// "permissionDenied" comes out as "restartScanFailed". The word of a failed start is handed on
// unchanged, which the loop checks with two of them.
TEST(RestartApps, FailureWordsOfTheWaitTheSearchAndTheStart) {
  FakeSystem wait_failed;
  auto system = wait_failed.system();
  // Fails on the first call, so the loop must return at once instead of trying until the deadline.
  system.wait = [](platform::ProcessHandle&, std::chrono::milliseconds) {
    return platform::WaitResult{platform::WaitOutcome::kFailed, 6};
  };
  EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({5}), make_restart_cancel(), system),
            std::string("restartWaitFailed"));

  FakeSystem scan_failed;
  scan_failed.slices_to_end = {{5, 1}};
  scan_failed.searches.push_back(common::make_error("permissionDenied"));
  EXPECT_EQ(restart_apps("C:\\a.exe", handles_of({5}), make_restart_cancel(), scan_failed.system()),
            std::string("restartScanFailed"));

  for (const char* word : {"reopenFailed", "restartManually"}) {
    FakeSystem start_failed;
    start_failed.slices_to_end = {{5, 1}};
    start_failed.start_answer = common::make_error(word);
    EXPECT_EQ(
        restart_apps("C:\\a.exe", handles_of({5}), make_restart_cancel(), start_failed.system()),
        std::string(word));
  }
}

TEST(RestartState, TheStateMustStillRouteTheValidatedPath) {
  struct Case {
    const char* state;
    bool routed;
  };
  // This literal holds single backslashes. The raw strings below keep both, and the JSON parser
  // reduces them to one, so the two sides compare equal.
  const char* path = "C:\\Apps\\A.exe";
  for (
      const Case c : {
          // Each false case breaks one condition: pending is true, country routing is false, a
          // number or missing, the path differs in letter case, the list is empty, an entry is no
          // object, or the state is an array. A pending value of "yes" is not a boolean and
          // therefore does not block.
          Case{R"({"countryRouting":true,"apps":[{"path":"C:\\Apps\\A.exe"}]})", true},
          Case{
              R"({"countryRouting":true,"routingPending":false,"apps":[{"path":"x"},{"path":"C:\\Apps\\A.exe"}]})",
              true},
          Case{
              R"({"countryRouting":true,"routingPending":"yes","apps":[{"path":"C:\\Apps\\A.exe"}]})",
              true},
          Case{
              R"({"countryRouting":true,"routingPending":true,"apps":[{"path":"C:\\Apps\\A.exe"}]})",
              false},
          Case{R"({"countryRouting":false,"apps":[{"path":"C:\\Apps\\A.exe"}]})", false},
          Case{R"({"countryRouting":1,"apps":[{"path":"C:\\Apps\\A.exe"}]})", false},
          Case{R"({"apps":[{"path":"C:\\Apps\\A.exe"}]})", false},
          Case{R"({"countryRouting":true,"apps":[{"path":"c:\\apps\\a.exe"}]})", false},
          Case{R"({"countryRouting":true,"apps":[]})", false},
          Case{R"({"countryRouting":true,"apps":["C:\\Apps\\A.exe"]})", false},
          Case{R"([{"countryRouting":true}])", false},
      }) {
    auto state = common::json::parse(c.state);
    ASSERT_TRUE(state) << c.state;
    EXPECT_EQ(restart_still_routed(*state, path), c.routed) << c.state;
  }
}

// The numbers compared with holds() are positions in the SlotContent variant, so reordering its
// alternatives would break these checks.
TEST(RestartSlot, BeginRestartTakesOnlyAPreparedValue) {
  AppRestartSlot slot;
  const auto cancel = make_restart_cancel();
  slot.put(SlotSelected{"C:\\a.exe"});
  // The selected value is not put back: a failed begin_restart empties the slot.
  EXPECT_FALSE(slot.begin_restart(cancel));
  EXPECT_EQ(slot.holds(), 0u) << "Idle";
  slot.put(SlotPrepared{"C:\\a.exe", "C:\\A.exe", processes({3})});
  auto prepared = slot.begin_restart(cancel);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->chosen_path, "C:\\A.exe");
  EXPECT_EQ(slot.holds(), 3u) << "Restarting";
  // One share belongs to the local variable and one to the slot; begin_restart takes the flag by
  // reference and keeps no other.
  EXPECT_EQ(cancel.use_count(), 2) << "the slot holds a share of the flag";
  slot.put(SlotIdle{});
  EXPECT_EQ(cancel.use_count(), 1);
  EXPECT_FALSE(cancel->load()) << "dropping the share does not cancel";
}

TEST(RestartStart, TheFolderOfAProgramPath) {
  EXPECT_EQ(program_folder_text("C:\\Apps\\a.exe"), std::string("C:\\Apps"));
  EXPECT_EQ(program_folder_text("C:\\a.exe"), std::string("C:\\"));
  // A network path gets no special treatment and is cut at its last separator like any other.
  EXPECT_EQ(program_folder_text("\\\\server\\share\\a.exe"), std::string("\\\\server\\share"));
  EXPECT_EQ(program_folder_text("a.exe"), std::nullopt);
  // A separator at position 0 leaves no text before it, which counts as having no folder.
  EXPECT_EQ(program_folder_text("\\a.exe"), std::nullopt);
}

TEST(AppPicker, ProgramArgumentsAndEnvironment) {
  EXPECT_EQ(picker_program_text("C:\\Windows"),
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  // A trailing separator on the Windows folder must not be doubled in the result.
  EXPECT_EQ(picker_program_text("C:\\Windows\\"),
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_THAT(picker_arguments(),
              ElementsAre("-NoLogo", "-NoProfile", "-NonInteractive", "-STA", "-Command",
                          "& ([ScriptBlock]::Create($env:OVRIM_PICKER_SCRIPT))"));
  // The largest 64-bit value shows that the owner is written as an unsigned decimal without loss.
  const auto env = picker_environment(std::uint64_t{18446744073709551615u}, true, "C:\\P\\q.exe");
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0].first, "OVRIM_PICKER_SCRIPT");
  EXPECT_EQ(env[0].second, std::string(app_picker_script()));
  EXPECT_EQ(env[1], (std::pair<std::string, std::optional<std::string>>{"OVRIM_PICKER_OWNER",
                                                                        "18446744073709551615"}));
  EXPECT_EQ(env[2].second, std::string("C:\\P\\q.exe"));
  EXPECT_EQ(env[3].second, std::string("ru"));
  const auto english = picker_environment(std::nullopt, false, "C:\\q.exe");
  EXPECT_EQ(english[1].second, std::nullopt) << "no owner: the variable is removed";
  EXPECT_EQ(english[3].second, std::string("en"));
}

}  // namespace
}  // namespace ovrim::features::app_restart_test

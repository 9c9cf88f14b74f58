/*
 * Drives the quit controller without threads or real time: spawned tasks wait in a list, sleeping
 * moves a manual clock, and the host's reply is delivered from inside the sleep once it is due. A
 * test asks for an exit or calls the sequence itself, runs the waiting tasks, then compares the
 * recorded requests, error lines, exit codes and journal records. The flags belong to the fixture
 * and not to a controller, so a second controller made in the same test goes on from the state the
 * first one left.
 */
#include "tray/quit.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "shell/window_host.hpp"
#include "tray/tray_test_support.hpp"

namespace ovrim::tray {
namespace {

using namespace std::chrono_literals;
namespace json = common::json;

// The quit sequence with a scripted host: its answer arrives after `host_delay` on the manual
// clock (or never), and sleeping moves the clock.
struct QuitTest : ::testing::Test {
  common::ManualClock clock;
  // Declaration order counts here: the queue is built on the clock and the records on the queue.
  testing::FakeQueue queue{clock};
  RuntimeRecords records{&queue};
  AppFlags flags;
  // Tasks given to `spawn` stay here until `run_tasks`, which lets a test look at the flags
  // between the exit request and the sequence.
  std::deque<std::function<void()>> tasks;
  std::vector<std::string> requests;
  std::vector<std::string> errors;
  std::vector<int> exits;
  std::vector<int> ended;
  int rendered = 0;
  // What `request_exit` returns; false plays an event loop that is already gone.
  bool loop_alive = true;
  // Empty means that the host does not answer at all.
  std::optional<std::chrono::milliseconds> host_delay = 100ms;
  common::Result<json::Value> host_answer =
      *json::parse(R"({"phase":"disconnected","error":null})");
  // The reply callback from the host call until `sleep` delivers it; still set after a run when no
  // answer came in time.
  std::function<void(common::Result<json::Value>)> pending;
  common::Clock::MonotonicTime answer_at;

  std::unique_ptr<QuitController> make() {
    QuitDeps d;
    d.host_call = [this](json::Value request,
                         std::function<void(common::Result<json::Value>)> done) {
      std::string text;
      json::StringWriter w(text);
      json::write_value(w, request);
      requests.push_back(text);
      pending = std::move(done);
      // The hour is just a filler for an empty delay: `sleep` tests `host_delay` as well, so such
      // a reply is not delivered even when the hour has passed.
      answer_at = clock.monotonic_now() + host_delay.value_or(1h);
    };
    d.render_state = [this](const json::Value&) { ++rendered; };
    d.request_exit = [this](int code) {
      exits.push_back(code);
      return loop_alive;
    };
    d.end_process = [this](int code) { ended.push_back(code); };
    d.spawn = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    d.write_error = [this](std::string_view line) { errors.emplace_back(line); };
    d.records = &records;
    d.clock = &clock;
    d.sleep = [this](std::chrono::milliseconds ms) {
      clock.advance(ms);
      if (pending && host_delay && clock.monotonic_now() >= answer_at) {
        auto done = std::move(pending);
        // Cleared before the call, because a moved-from std::function has an unspecified state and
        // `done` may be called once only.
        pending = nullptr;
        done(host_answer);
      }
    };
    return std::make_unique<QuitController>(flags, std::move(d));
  }

  void run_tasks() {
    while (!tasks.empty()) {
      // Taken off the list before it runs, so a task may spawn another one, which the same loop
      // then runs.
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
};

TEST_F(QuitTest, TwoExitRequestsGiveOneQuitSequence) {
  auto quit = make();
  bool prevent1 = false, prevent2 = false;
  quit->on_exit_requested(std::nullopt, &prevent1);
  quit->on_exit_requested(0, &prevent2);
  EXPECT_TRUE(prevent1);
  EXPECT_TRUE(prevent2);
  EXPECT_EQ(tasks.size(), 1u);
  // 1 is kRunning although the task has not run yet: the phase changes with the request itself,
  // which is why the second request starts nothing.
  EXPECT_EQ(flags.quit_state.load(), 1);
  run_tasks();
  EXPECT_EQ(requests, (std::vector<std::string>{R"({"operation":"quit"})"}));
  EXPECT_EQ(rendered, 1);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(exits, (std::vector<int>{0}));
  // 2 is kFinished, the phase in which an exit request is no longer held back.
  EXPECT_EQ(flags.quit_state.load(), 2);
  EXPECT_TRUE(flags.app_exiting.load());
  bool prevent3 = false;
  quit->on_exit_requested(0, &prevent3);  // the sequence's own request goes through
  EXPECT_FALSE(prevent3);
  EXPECT_TRUE(tasks.empty());
}

TEST_F(QuitTest, HostTakingSixSecondsTimesOut) {
  // One second beyond kQuitRequestLimit, so the sequence gives up before the reply is due.
  host_delay = 6s;
  auto quit = make();
  bool prevent = false;
  quit->on_exit_requested(std::nullopt, &prevent);
  run_tasks();
  EXPECT_EQ(errors, (std::vector<std::string>{"quit timed out after 5s; exiting anyway\n"}));
  EXPECT_EQ(rendered, 0);
  const auto got = queue.records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, "ipcFinished");
  EXPECT_EQ(got[0].action, "quit");
  EXPECT_EQ(got[0].outcome, "failed");
  // Exactly the limit, because during the run the manual clock moves by the sleeps alone.
  EXPECT_EQ(got[0].durationMs, 5000);
  EXPECT_EQ(got[1].event, "operationFinished");
  EXPECT_EQ(got[1].stage, "timeout");
  EXPECT_EQ(exits, (std::vector<int>{0}));
  // The late answer is never looked at.
  clock.advance(2s);
  // The reply was due at 6 s and the sleeping ended at 5 s, so the callback is still stored;
  // calling it plays a host that answers after the sequence has returned.
  if (pending) pending(host_answer);
  EXPECT_EQ(rendered, 0);
}

TEST_F(QuitTest, ErrorLines) {
  {
    host_answer = *json::parse(R"({"phase":"connected","error":"serviceUnavailable"})");
    auto quit = make();
    // Called directly, without an exit request, so that the sequence can run twice over the same
    // flags.
    quit->run_quit();
    EXPECT_EQ(
        errors,
        (std::vector<std::string>{"quit returned error (serviceUnavailable); exiting anyway\n"}));
    // A reply with an error word is still a host state and is shown.
    EXPECT_EQ(rendered, 1);
  }
  errors.clear();
  {
    host_answer = common::make_error("busy");
    auto quit = make();
    quit->run_quit();
    EXPECT_EQ(errors, (std::vector<std::string>{"quit request failed (busy); exiting anyway\n"}));
  }
}

TEST_F(QuitTest, LoopGoneEndsTheProcessDirectly) {
  loop_alive = false;
  auto quit = make();
  quit->run_quit();
  EXPECT_EQ(ended, (std::vector<int>{0}));
}

TEST_F(QuitTest, RestartCodeIsNeverHeldBack) {
  auto quit = make();
  bool prevent = false;
  quit->on_exit_requested(shell::kRestartExitCode, &prevent);
  // The exit goes ahead while the sequence is still waiting in `tasks`.
  EXPECT_FALSE(prevent);
  EXPECT_EQ(tasks.size(), 1u);  // a quit sequence still starts
}

TEST_F(QuitTest, HostPhaseEndLetsTheNextExitThrough) {
  auto quit = make();
  EXPECT_TRUE(QuitController::ends_the_app(*json::parse(R"({"phase":"restarting","error":null})")));
  EXPECT_TRUE(QuitController::ends_the_app(*json::parse(R"({"phase":"uninstalled"})")));
  EXPECT_FALSE(QuitController::ends_the_app(
      *json::parse(R"({"phase":"restarting","error":"updateFailed"})")));
  EXPECT_FALSE(QuitController::ends_the_app(*json::parse(R"({"phase":"connected"})")));
  quit->end_for_host_phase();
  // The phase goes from 0 straight to 2, so the next exit request is neither held back nor starts
  // a sequence.
  EXPECT_EQ(flags.quit_state.load(), 2);
  EXPECT_EQ(exits, (std::vector<int>{0}));
  bool prevent = false;
  quit->on_exit_requested(0, &prevent);
  EXPECT_FALSE(prevent);
  EXPECT_TRUE(tasks.empty());
}

TEST_F(QuitTest, FinalEventWaitsForTheFlush) {
  queue.acknowledge_flushes = true;
  auto quit = make();
  const auto start = clock.monotonic_now();
  quit->on_final_run_event();
  // The flush is acknowledged without any sleep, so the manual clock stands still.
  EXPECT_EQ(clock.monotonic_now(), start);
  const auto got = queue.records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, "processStopped");
  EXPECT_EQ(got[0].stage, "cleanExit");
  EXPECT_EQ(got[1].event, "flush");
  EXPECT_EQ(got[1].value, 1);
  EXPECT_EQ(flags.flush_sequence.load(), 1u);
}

TEST_F(QuitTest, FinalEventGivesUpAfter250MsWithAStalledWriter) {
  auto quit = make();
  const auto start = clock.monotonic_now();
  quit->on_final_run_event();
  // No flush is acknowledged here; 250 ms is a whole multiple of the 2 ms poll, so the wait can
  // end exactly on the limit.
  EXPECT_EQ(clock.monotonic_now() - start, 250ms);
  EXPECT_TRUE(flags.app_exiting.load());
}

TEST_F(QuitTest, FinalEventReturnsAtOnceWithAFullQueue) {
  testing::FakeQueue full(clock, 0);
  RuntimeRecords r(&full);
  // `make` hands out the address of the fixture's records, so assigning to that member puts the
  // full queue behind the controller.
  records = r;
  auto quit = make();
  const auto start = clock.monotonic_now();
  quit->on_final_run_event();
  // A flush request that found no room will not be acknowledged, so there is nothing to wait for.
  EXPECT_EQ(clock.monotonic_now(), start);
  EXPECT_EQ(full.shared().dropped.load(), 1u);  // the processStopped record
}

}  // namespace
}  // namespace ovrim::tray

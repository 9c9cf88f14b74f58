/*
 * Tests the pause rule, the loop's single pass and the refresh signal. The loop runs against a
 * scripted host: a test queues replies, calls pass once for each and then looks at the recorded
 * requests, renderings and window shows. Passes return their pause instead of sleeping it, so only
 * the signal tests wait in real time.
 */
#include "tray/state_loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace ovrim::tray {
namespace {

using namespace std::chrono_literals;
namespace json = common::json;

// The inner dereference unwraps the parse result, so the text must be valid JSON; the value then
// becomes a filled optional, the form choose_pause takes.
std::optional<json::Value> last(std::string_view text) { return *json::parse(text); }

// The table crosses settled and moving phases with the flags that also ask for the short pause.
// The string "true" for busy and a progress phase of "ready" both leave the 15 seconds in place.
TEST(ChoosePause, TwoSecondsInTransitionOrWithAWindowElseFifteen) {
  const struct {
    const char* state;
    bool visible;
    std::chrono::seconds pause;
  } cases[] = {
      {R"({"phase":"connected"})", false, 15s},
      {R"({"phase":"connected"})", true, 2s},
      {R"({"phase":"disconnected"})", false, 15s},
      {R"({"phase":"signedOut"})", false, 15s},
      {R"({"phase":"loading"})", false, 2s},
      {R"({"phase":"updating"})", false, 2s},
      {R"({"phase":"signingIn"})", false, 2s},
      {R"({"phase":"connecting"})", false, 2s},
      {R"({"phase":"restarting"})", false, 2s},
      {R"({"phase":"disconnecting"})", false, 2s},
      {R"({})", false, 2s},  // no phase counts as "loading"
      {R"({"phase":3})", false, 2s},
      {R"({"phase":"connected","busy":true})", false, 2s},
      {R"({"phase":"connected","busy":"true"})", false, 15s},
      {R"({"phase":"connected","routingPending":true})", false, 2s},
      {R"({"phase":"connected","updateProgress":{"phase":"ready"}})", false, 15s},
      {R"({"phase":"connected","updateProgress":{"phase":"downloading"}})", false, 2s},
      {R"({"phase":"connected","updateProgress":{"phase":"verifying"}})", false, 2s},
      {R"({"phase":"connected","updateProgress":{"phase":"installing"}})", false, 2s},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_pause(last(c.state), c.visible), c.pause) << c.state;
  EXPECT_EQ(choose_pause(std::nullopt, false), 2s);
}

// The loop's lambdas capture this fixture, so a loop made here must not outlive it.
struct LoopTest : ::testing::Test {
  std::deque<common::Result<json::Value>> replies;
  std::vector<std::string> requests;
  std::vector<std::string> rendered;
  int shown = 0;
  bool visible = false;

  StateLoop make(bool show_on_first) {
    StateLoopDeps d;
    d.host_call = [this](json::Value request, auto done) {
      std::string text;
      json::StringWriter w(text);
      json::write_value(w, request);
      requests.push_back(text);
      // Takes the next scripted reply; a test must queue one for each pass, as front() on an empty
      // deque is undefined.
      auto reply = std::move(replies.front());
      replies.pop_front();
      // The reply comes from another thread, as the host's runtime gives it.
      std::thread([done = std::move(done), reply = std::move(reply)]() mutable {
        // The join means the reply has been delivered before host_call returns, which keeps the
        // tests free of timing.
        done(std::move(reply));
      }).join();
    };
    d.ui_visible = [this] { return visible; };
    d.render_state = [this](const json::Value& s) {
      std::string text;
      json::StringWriter w(text);
      json::write_value(w, s);
      rendered.push_back(text);
    };
    d.show_main_surface = [this] { ++shown; };
    d.refresh = std::make_shared<RefreshSignal>();
    d.show_on_first = show_on_first;
    return StateLoop(std::move(d));
  }
};

TEST_F(LoopTest, TheFirstNonLoadingStateOpensTheFirstWindowOnce) {
  auto loop = make(true);
  replies.push_back(common::make_error("serviceUnavailable"));
  replies.push_back(*json::parse(R"({"phase":"loading"})"));
  replies.push_back(*json::parse(R"({"phase":"connected"})"));
  replies.push_back(*json::parse(R"({"phase":"signedOut"})"));
  EXPECT_EQ(loop.pass(), 2s);  // an error first: asked again after 2 seconds
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(rendered.empty());
  EXPECT_EQ(loop.pass(), 2s);
  EXPECT_EQ(shown, 0);
  // Stands for the window being open: the third request then carries uiVisible true, and the pause
  // is 2 seconds although the phase is "connected".
  visible = true;
  EXPECT_EQ(loop.pass(), 2s);
  EXPECT_EQ(shown, 1);
  visible = false;
  EXPECT_EQ(loop.pass(), 15s);
  EXPECT_EQ(shown, 1);
  // Four passes but three renderings, because the error reply is not rendered.
  EXPECT_EQ(rendered.size(), 3u);
  EXPECT_EQ(requests[0], R"({"operation":"status","uiVisible":false})");
  EXPECT_EQ(requests[2], R"({"operation":"status","uiVisible":true})");
}

TEST_F(LoopTest, InTheBackgroundNoWindowAndErrorsKeepTheLastState) {
  auto loop = make(false);
  // The two rules read a missing phase differently: it ends the wait for the first state, but
  // choose_pause still treats it as "loading", hence the 2 seconds below.
  replies.push_back(*json::parse(R"({"busy":false})"));  // no phase: not loading
  replies.push_back(*json::parse(R"({"phase":"connected"})"));
  replies.push_back(common::make_error("serviceUnavailable"));
  EXPECT_EQ(loop.pass(), 2s);
  // The first state is used up even though no window was shown, so later passes do not show one
  // either.
  EXPECT_FALSE(loop.first_pending());
  EXPECT_EQ(loop.pass(), 15s);
  EXPECT_EQ(loop.pass(), 15s);  // the pause follows the last good state
  EXPECT_EQ(shown, 0);
}

TEST(RefreshSignalTest, AStoredWakeEndsTheNextWaitOnceAndAWaitEndsWhenWoken) {
  RefreshSignal signal;
  signal.wake();
  signal.wake();  // a second wake adds nothing
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(signal.wait_for(60s));
  // The wide gap between 30 and 60 seconds tells a stored wake from a timeout even on a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The two wakes were stored as one and the first wait consumed it, so this one times out.
  EXPECT_FALSE(signal.wait_for(1ms));

  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    signal.wake();
  });
  // Passes whichever thread comes first: a wake before the wait is stored, a later one ends it.
  EXPECT_TRUE(signal.wait_for(60s));
  waker.join();
}

}  // namespace
}  // namespace ovrim::tray

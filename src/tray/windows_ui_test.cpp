/*
 * Drives the Ui against a model host with a hand-moved clock, so no real window or waiting is
 * involved. make() turns the callbacks into counters and queues: builds and timers wait until a
 * test runs them, which lets it look at the moments before and after a build or a reveal. The
 * expected places are physical pixels, so logical sizes are first multiplied by the monitor's
 * scale.
 */
#include "tray/windows_ui.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "tray/testing/model_host.hpp"

namespace ovrim::tray {
namespace {

using namespace std::chrono_literals;

std::string fitted(const common::Result<std::string>& r) { return r ? *r : "error " + r.code(); }

struct UiTest : ::testing::Test {
  explicit UiTest(std::vector<shell::Monitor> monitors =
                      {{"primary", {{0, 0}, {2560, 1440}}, {{0, 0}, {2560, 1380}}, 1.5}},
                  bool windows10 = false)
      : host(std::move(monitors)), windows10_(windows10) {}

  void SetUp() override {
    host.start_loop();
    host.frame_height = 45;
    // show_main_window does not build the popover, so the fixture has to create it before a test
    // can show it.
    ASSERT_TRUE(host.create_window(find_window_definition("main")->config));
    host.icon_rect = shell::PhysicalRect{{2400, 1390}, {40, 50}};
  }

  Ui make() {
    UiDeps d;
    d.host = &host;
    d.clock = &clock;
    d.windows10 = windows10_;
    // Held back instead of run, so that a test can act while the window is still being built.
    d.spawn_blocking = [this](std::function<void()> task) { builds.push_back(std::move(task)); };
    d.run_after = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      EXPECT_EQ(delay, 5000ms);
      later.push_back(std::move(task));
    };
    d.emit_state = [this] { ++emitted; };
    d.wake_refresh = [this] { ++woken; };
    d.record_interaction = [this](std::string_view action, std::string_view placement) {
      interactions.emplace_back(std::string(action) + "/" + std::string(placement));
    };
    d.cancel_onboarding = [this] { ++cancelled; };
    return Ui(std::move(d));
  }

  void run_builds() {
    while (!builds.empty()) {
      // Taken off the queue before it runs, so a task may queue another.
      auto task = std::move(builds.front());
      builds.pop_front();
      task();
    }
  }

  // For windows that exist only, since the lookup is dereferenced at once.
  shell::WindowSnapshot window(std::string_view label) { return *host.window(label); }

  common::ManualClock clock{common::Clock::MonotonicTime{} + 1h, {}};
  testing::ModelHost host;
  bool windows10_;
  std::deque<std::function<void()>> builds;
  std::deque<std::function<void()>> later;
  int emitted = 0;
  int woken = 0;
  int cancelled = 0;
  std::vector<std::string> interactions;
};

TEST_F(UiTest, TrayClicksShowHideAndTheBlurGuard) {
  Ui ui = make();
  const shell::TrayClick left{shell::TrayButton::kLeft, {{2400, 1390}, {40, 50}}};
  ui.on_tray_click({shell::TrayButton::kRight, {}});
  EXPECT_FALSE(window("main").visible);
  // At scale 1.5 the popover is 570 × 660, so x = 2560 − 570 − 18 = 1972 and y = 1380 − 660 − 18 =
  // 702.
  ui.on_tray_click(left);
  ASSERT_TRUE(window("main").visible);
  // Beside the icon at scale 1.5 on Windows 11: 18 pixels inside the work area.
  EXPECT_EQ(window("main").outer_position, (shell::PhysicalPosition{1972, 702}));
  EXPECT_TRUE(window("main").focused);
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(ui.ui_visible());

  // A click while it is open hides it.
  ui.on_tray_click(left);
  EXPECT_FALSE(window("main").visible);
  EXPECT_EQ(interactions, std::vector<std::string>{"vpn.view.close/connection"});

  // The click that took the focus away hid it; it does not reopen it within 350 ms.
  ui.on_tray_click(left);
  ui.on_window_event({"main", shell::WindowEventKind::kBlurred, nullptr});
  EXPECT_FALSE(window("main").visible);
  // The guard counts from the blur; the click ignored here does not restart it.
  clock.advance(349ms);
  ui.on_tray_click(left);
  EXPECT_FALSE(window("main").visible);
  clock.advance(51ms);  // 400 ms after the blur
  ui.on_tray_click(left);
  EXPECT_TRUE(window("main").visible);
  // One close came from the second click and one from the blur.
  EXPECT_EQ(interactions.size(), 2u);
}

TEST_F(UiTest, ClosingTheMainWindowOnlyHidesIt) {
  Ui ui = make();
  ui.show_main_window();
  bool prevent = false;
  ui.on_window_event({"main", shell::WindowEventKind::kCloseRequested, &prevent});
  // Without the veto the window would be gone and the next show would find nothing.
  EXPECT_TRUE(prevent);
  EXPECT_FALSE(window("main").visible);
  EXPECT_FALSE(ui.main_shown());
}

TEST_F(UiTest, WithoutTheTraysRectangleTheLastClickIsTheAnchor) {
  Ui ui = make();
  host.icon_rect.reset();
  ui.show_main_window();
  // No anchor at all: the work area's bottom right corner less the margin.
  EXPECT_EQ(window("main").outer_position, (shell::PhysicalPosition{1972, 702}));
  ui.hide_main_window();
  ui.on_tray_click({shell::TrayButton::kLeft, {{1000, 1390}, {40, 50}}});
  // The popover is centred on the icon: 1000 + 20 − 570 / 2 = 735.
  EXPECT_EQ(window("main").outer_position, (shell::PhysicalPosition{735, 702}));
}

TEST_F(UiTest, ASecondOpeningWithinFiveSecondsBuildsNothingAndTheFirstFitReveals) {
  Ui ui = make();
  ui.open_window("settings");
  EXPECT_FALSE(ui.ui_visible());  // being built
  // The label is still in creating_, because the queued build has not run.
  ui.open_window("settings");
  EXPECT_EQ(builds.size(), 1u);
  run_builds();
  // The first entry is the popover from SetUp.
  ASSERT_EQ(host.created.size(), 2u);
  EXPECT_EQ(host.created[1].title, "Ovrim VPN Settings");
  EXPECT_FALSE(window("settings").visible);
  EXPECT_FALSE(ui.ui_visible());
  clock.advance(4s);
  ui.open_window("settings");
  EXPECT_FALSE(window("settings").visible);

  // Building has already centred it once, so later counts are compared with this value and not
  // with zero.
  const int centred = host.centred["settings"];
  ASSERT_EQ(fitted(ui.fit_window("settings", 380)), "null");
  EXPECT_TRUE(window("settings").visible);
  EXPECT_TRUE(window("settings").focused);
  EXPECT_EQ(host.centred["settings"], centred + 1);
  EXPECT_EQ(ui.pending_reveals(), 0u);
  // Centred in the work area: (2560 − 1080) / 2 and (1380 − (570 + 45)) / 2.
  EXPECT_EQ(window("settings").outer_position, (shell::PhysicalPosition{740, 382}));
  ASSERT_EQ(fitted(ui.fit_window("settings", 380)), "null");
  EXPECT_EQ(host.centred["settings"], centred + 1);
  // The reveal after five seconds finds nothing left to do.
  ASSERT_EQ(later.size(), 1u);
  later.front()();
  EXPECT_EQ(host.centred["settings"], centred + 1);
}

TEST_F(UiTest, APageThatNeverFitsIsShownAfterFiveSeconds) {
  Ui ui = make();
  ui.open_window("settings");
  run_builds();
  // Moved off the screen first, so that the final place can only come from the centring.
  ASSERT_TRUE(host.set_outer_position("settings", {-300, 2000}));
  // Moving the clock runs no timer; the queued task is called by hand below.
  clock.advance(5s);
  later.front()();
  const auto s = window("settings");
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.outer_position, (shell::PhysicalPosition{740, 352}));  // centred: (1380 − 675) / 2
  EXPECT_GE(emitted, 1);
}

TEST_F(UiTest, OpeningAnOldUnrevealedWindowCentresAndShowsIt) {
  Ui ui = make();
  ui.open_window("settings");
  run_builds();
  // Past the five seconds with the timer not yet run, so the opening itself has to reveal the
  // window.
  clock.advance(6s);
  ui.open_window("settings");
  EXPECT_TRUE(window("settings").visible);
  EXPECT_EQ(ui.pending_reveals(), 0u);
  // A window that cannot be built is left absent, and the next opening tries again.
  ASSERT_TRUE(host.destroy_window("settings"));
  // The fixture passes no host events on, so the test makes the call that kDestroyed would make.
  ui.forget_window("settings");
  host.fail_create = true;
  ui.open_window("settings");
  run_builds();
  EXPECT_EQ(ui.pending_reveals(), 0u);
  host.fail_create = false;
  ui.open_window("settings");
  run_builds();
  EXPECT_TRUE(host.window("settings"));
}

TEST_F(UiTest, ClosingTheWelcomeWindowDuringTheOnboardingIsADismissal) {
  Ui ui = make();
  EXPECT_TRUE(ui.advance_onboarding("signedOut", false, false));
  ui.show_main_surface();  // the welcome window while the onboarding runs
  run_builds();
  ASSERT_TRUE(host.window("welcome"));
  bool prevent = false;
  ui.on_window_event({"welcome", shell::WindowEventKind::kCloseRequested, &prevent});
  EXPECT_FALSE(prevent);
  EXPECT_EQ(interactions, std::vector<std::string>{"vpn.onboarding.dismiss/onboarding"});
  EXPECT_EQ(cancelled, 1);
  ASSERT_EQ(host.emits.size(), 1u);
  EXPECT_EQ(host.emits[0], (std::pair<std::string, std::string>{"onboarding-dismissed", "null"}));
  EXPECT_EQ(ui.onboarding().stage, 2);
  // At stage 2 without a connection the popover comes up, and finish_onboarding records nothing
  // more.
  ui.show_main_surface();
  EXPECT_TRUE(window("main").visible);
  EXPECT_EQ(interactions.size(), 1u);
}

TEST_F(UiTest, TheConnectedEndOfTheOnboardingMakesTheWelcomeWindowCompact) {
  Ui ui = make();
  ui.advance_onboarding("signedOut", false, false);
  ui.open_window("welcome");
  run_builds();
  ASSERT_EQ(fitted(ui.fit_window("welcome", 500)), "null");
  const auto before = window("welcome");
  EXPECT_TRUE(before.decorations);
  // 480 × 1.5 = 720 and 500 × 1.5 = 750; the frame of 45 makes the outer height 795.
  EXPECT_EQ(before.inner_size, (shell::PhysicalSize{720, 750}));
  ui.advance_onboarding("connected", false, false);
  ASSERT_EQ(fitted(ui.fit_window("welcome", 300)), "null");
  const auto after = window("welcome");
  EXPECT_FALSE(after.decorations);
  EXPECT_TRUE(ui.welcome_frameless());
  // The compact width is 340 logical pixels: 340 × 1.5 = 510, and 300 × 1.5 = 450.
  EXPECT_EQ(after.inner_size, (shell::PhysicalSize{510, 450}));
  // Around the old centre: the old outer box was 720 × 795.
  EXPECT_EQ(after.outer_position.x, before.outer_position.x + (720 - 510) / 2);
  // 345 / 2 is 172 in whole numbers.
  EXPECT_EQ(after.outer_position.y, before.outer_position.y + (795 - 450) / 2);
  // The main surface now finishes the onboarding and closes the welcome window.
  ui.show_main_surface();
  EXPECT_FALSE(host.window("welcome"));
  EXPECT_EQ(interactions, std::vector<std::string>{"vpn.onboarding.finish/onboarding"});
  EXPECT_TRUE(window("main").visible);
  // Cleared by forget_window, so the next welcome window starts out framed.
  EXPECT_FALSE(ui.welcome_frameless());
}

TEST_F(UiTest, FitRefusesAHeightThatIsNotANumber) {
  Ui ui = make();
  EXPECT_EQ(ui.fit_window("main", std::nan("")).code(), "forbidden");
  EXPECT_EQ(ui.fit_window("main", INFINITY).code(), "forbidden");
  // Both heights were refused before the host was touched.
  EXPECT_EQ(host.resizes["main"], 0);
  // Under a logical pixel away: untouched and not moved.
  ASSERT_EQ(fitted(ui.fit_window("main", 439.5)), "null");
  EXPECT_EQ(host.resizes["main"], 0);
  EXPECT_EQ(host.moves["main"], 0);
  ASSERT_EQ(fitted(ui.fit_window("main", 100)), "null");
  // A request for 100 is raised to 160 logical pixels, and 160 × 1.5 = 240.
  EXPECT_EQ(window("main").inner_size, (shell::PhysicalSize{570, 240}));
  EXPECT_EQ(window("main").outer_position, (shell::PhysicalPosition{1972, 1380 - 240 - 18}));
}

// Windows 10 at scale 1, with the top 40 pixels outside the work area, where the taskbar sits.
struct Windows10UiTest : UiTest {
  Windows10UiTest()
      : UiTest({{"primary", {{0, 0}, {1920, 1080}}, {{0, 40}, {1920, 1040}}, 1.0}}, true) {}
};

TEST_F(Windows10UiTest, TheMainWindowIsFittedWithItsGutterBelowATopTaskbar) {
  Ui ui = make();
  host.icon_rect = shell::PhysicalRect{{1700, 0}, {30, 40}};
  ASSERT_EQ(fitted(ui.fit_window("main", 2000)), "null");
  // The width of 380 grows by a gutter of 32 to 412, and the requested 2000 is cut to 792.
  EXPECT_EQ(window("main").inner_size, (shell::PhysicalSize{412, 792}));
  // Below the top taskbar, touching the work area's top and right edges.
  EXPECT_EQ(window("main").outer_position, (shell::PhysicalPosition{1920 - 412, 40}));
  ui.open_window("settings");
  run_builds();
  // The definition leaves the shadow on, but create_window turns it off on Windows 10.
  EXPECT_FALSE(window("settings").shadow);
}

}  // namespace
}  // namespace ovrim::tray

// The tray app's windows, tray and rendering against the loopback shell as their window host:
// the tray menu's texts, the icon key, the tooltip and the toasts it records, and the popover
// placed on the tray icon's monitor among several.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/linux/loopback_shell.hpp"
#include "tray/render_state.hpp"
#include "tray/setup_hook.hpp"
#include "tray/tray_icon.hpp"
#include "tray/tray_test_support.hpp"
#include "tray/update_notes.hpp"
#include "tray/windows_ui.hpp"

namespace ovrim::tray {
namespace {

namespace json = common::json;
using shell::loopback::LoopbackShell;

// Joins Ui, TrayIcon, UpdateNotifier and StateRenderer to a LoopbackShell whose event loop runs on
// its own thread. Operations picked in the menu are only recorded by name, so a test can compare
// them.
struct TrayOnLoopback : ::testing::Test {
  void SetUp() override {
    shell::loopback::LoopbackOptions options;
    // Each entry gives the monitor's bounds, its work area and its scale. The work areas end 40
    // and 48 pixels above the bottom edges, which leaves a strip for the tray.
    options.monitors = {
        {"left", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0},
        {"right", {{1920, 0}, {2560, 1440}}, {{1920, 0}, {2560, 1392}}, 1.5},
    };
    // The icon lies on the right monitor: x 4300 is between 1920 and 4480, and y 1400 is below the
    // work area's end at 1392.
    options.tray_rect = {{4300, 1400}, {30, 40}};
    shell::HostHandlers handlers;
    // The shell has to exist before Ui can be built, so the handlers capture the fixture and look
    // up ui and menu only when an event arrives.
    handlers.tray_event = [this](const shell::TrayClick& click) { ui->on_tray_click(click); };
    handlers.menu_event = [this](std::string_view item) { on_tray_menu_event(menu, item); };
    auto started = LoopbackShell::start(std::move(options), std::move(handlers));
    ASSERT_TRUE(started);
    shell = std::move(*started);

    UiDeps d;
    d.host = shell.get();
    d.clock = &clock;
    // Blocking work runs inline and delayed work is dropped, so no timer can change a window
    // behind a test's back.
    d.spawn_blocking = [](std::function<void()> task) { task(); };
    d.run_after = [](std::chrono::milliseconds, std::function<void()>) {};
    ui = std::make_unique<Ui>(std::move(d));
    icon = std::make_unique<TrayIcon>(TrayIconDeps{shell.get(), &clock, [] { return false; }});
    notifier = std::make_unique<UpdateNotifier>(
        [this](UpdateToast t) { (void)shell->show_toast(t.title, t.body); });
    // The renderer gets raw pointers to the objects built above, so they must outlive it.
    renderer = std::make_unique<StateRenderer>(
        RenderDeps{shell.get(), &records, ui.get(), icon.get(), notifier.get(), {}, {}});
    menu.renderer = renderer.get();
    menu.start_operation = [this](std::string op) { operations.push_back(std::move(op)); };
    menu.show_main_surface_or_defer = [] {};
    menu.open_settings = [] {};
    menu.quit = [] {};

    // The click test later looks this window up by its name, "main".
    ASSERT_TRUE(shell->create_window(find_window_definition("main")->config));
    SetupDeps setup;
    setup.host = shell.get();
    setup.records = &records;
    setup.renderer = renderer.get();
    setup.tray_icon = icon.get();
    setup.flags = &flags;
    setup.start_state_loop = [](bool) {};
    ASSERT_TRUE(setup_app(setup));
    // The loop starts last, when everything its handlers touch has been built.
    loop = std::thread([this] { shell->run(); });
  }
  void TearDown() override {
    // exit makes run() return, so the join can finish before the members are destroyed. Both
    // checks matter because a failed assertion in SetUp can leave the shell null or the thread
    // unstarted.
    if (shell) shell->exit(0);
    if (loop.joinable()) loop.join();
  }

  // Runs a step on the event-loop thread, as the system's tray input would.
  void on_loop(std::function<void()> step) { ASSERT_TRUE(shell->run_on_main_thread(step)); }

  // The order of these members counts: queue is built from clock and records from queue's address.
  // Destruction runs backwards, so the renderer, icon and Ui go before the shell they point to.
  common::ManualClock clock;
  testing::FakeQueue queue{clock};
  RuntimeRecords records{&queue};
  AppFlags flags;
  std::unique_ptr<LoopbackShell> shell;
  std::unique_ptr<Ui> ui;
  std::unique_ptr<TrayIcon> icon;
  std::unique_ptr<UpdateNotifier> notifier;
  std::unique_ptr<StateRenderer> renderer;
  TrayMenuDeps menu;
  std::vector<std::string> operations;
  std::thread loop;
};

TEST_F(TrayOnLoopback, TheShellShowsTheRenderedMenuIconTooltipAndToasts) {
  auto before = shell->tray();
  ASSERT_TRUE(before.exists);
  // This is the state that setup_app leaves, before the test has rendered anything.
  EXPECT_EQ(before.config.icon_key, "off-false-1");
  EXPECT_EQ(before.config.menu[1].text, "Connect");

  renderer->render_state(*json::parse(
      R"({"phase":"connected","language":"ru","revision":2,"availableUpdate":{"version":"0.4.6"}})"));
  renderer->render_state(*json::parse(
      R"({"phase":"connected","language":"ru","revision":3,"availableUpdate":{"version":"0.4.7"}})"));
  // The version goes 0.4.6, 0.4.7 and back to 0.4.6 while the revision keeps rising, so the last
  // state differs from the one before it but repeats an older version.
  renderer->render_state(*json::parse(
      R"({"phase":"connected","language":"ru","revision":4,"availableUpdate":{"version":"0.4.6"}})"));
  const auto tray = shell->tray().config;
  std::vector<std::string> texts;
  for (const auto& item : tray.menu) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Подключено", "Отключить", "Обновить до 0.4.6", "",
                                             "Открыть Ovrim VPN", "Настройки…", "",
                                             "Завершить Ovrim VPN"}));
  EXPECT_EQ(tray.icon_key, "on-update-false-1");
  EXPECT_EQ(tray.tooltip, "Ovrim VPN — Подключено — Доступно обновление 0.4.6");
  const auto toasts = shell->toasts();
  // One toast for each change of version: the return to 0.4.6 is announced again, although that
  // version was shown before.
  ASSERT_EQ(toasts.size(), 3u);
  EXPECT_EQ(toasts[0].first, "Доступно обновление Ovrim VPN 0.4.6");
  EXPECT_EQ(toasts[1].first, "Доступно обновление Ovrim VPN 0.4.7");
  EXPECT_EQ(toasts[2].first, "Доступно обновление Ovrim VPN 0.4.6");

  // The menu picks its operation from what was rendered.
  shell->pick_menu_item("toggle");
  shell->pick_menu_item("update");
  // The empty step goes to the loop behind the two picks. The check below relies on this, as the
  // handlers fill operations on the loop's thread.
  on_loop([] {});
  // "toggle" became "disconnect" because the last rendered phase was "connected".
  EXPECT_EQ(operations, (std::vector<std::string>{"disconnect", "update"}));
}

TEST_F(TrayOnLoopback, ATrayClickPlacesThePopoverOnTheIconsMonitor) {
  shell->click_tray({shell::TrayButton::kLeft, {{4300, 1400}, {30, 40}}});
  on_loop([] {});
  const auto main = shell->window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  // The right monitor at scale 1.5: 18 pixels from its work area's right and bottom edges.
  EXPECT_EQ(main->outer_position,
            (shell::PhysicalPosition{1920 + 2560 - 570 - 18, 1392 - 660 - 18}));
  // Monitors are numbered from zero in the order of SetUp, so 1 is "right". The position above
  // works out to (3892, 714) for a window of 570 by 660 physical pixels, which is 380 by 440 at
  // scale 1.
  EXPECT_EQ(main->monitor, 1u);
}

}  // namespace
}  // namespace ovrim::tray

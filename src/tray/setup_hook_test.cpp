/*
 * Runs the setup hook and the tray menu against a model window host, with callbacks that note
 * their calls instead of starting real work. SetupTest collects the callbacks in one list of
 * steps, so a single comparison proves both which ones ran and in what order. MenuTest builds on
 * it but registers the tray with the renderer directly, without running setup_app. It then drives
 * the renderer with JSON states and watches which operation each click picks.
 */
#include "tray/setup_hook.hpp"

#include <gtest/gtest.h>

#include "tray/render_state.hpp"
#include "tray/testing/model_host.hpp"
#include "tray/tray_icon.hpp"
#include "tray/tray_test_support.hpp"
#include "tray/windows_ui.hpp"

namespace ovrim::tray {
namespace {

namespace json = common::json;

struct SetupTest : ::testing::Test {
  void SetUp() override {
    // setup_app expects a running host that already has its main window, so both are prepared
    // before each test.
    host.start_loop();
    ASSERT_TRUE(host.create_window(find_window_definition("main")->config));
  }

  // Gives a full set of dependencies in which the build number and the arguments vary. The
  // callbacks capture the fixture, so the result must not outlive it.
  SetupDeps deps(std::uint32_t build, std::vector<std::string> args) {
    SetupDeps d;
    d.host = &host;
    d.records = &records;
    d.renderer = &renderer;
    d.tray_icon = &icon;
    d.flags = &flags;
    d.os_major = 10;
    d.os_build = build;
    d.light_theme = [] { return true; };
    d.on_webview_created = [this](std::string_view label) {
      steps.push_back("webview " + std::string(label));
    };
    // The count is that of the arguments passed on, program name included, not of the links found
    // among them.
    d.handle_deep_links = [this](std::span<const std::string> a) {
      steps.push_back("deep links " + std::to_string(a.size()));
    };
    d.start_agent_endpoint = [this] { steps.push_back("agent endpoint"); };
    d.start_diagnostic_reports = [this] { steps.push_back("diagnostic reports"); };
    d.start_state_loop = [this](bool show) {
      steps.push_back(std::string("state loop ") + (show ? "shows" : "waits"));
    };
    d.args = std::move(args);
    return d;
  }

  // The order matters: the host, queue, records and icon are declared before the members that take
  // their addresses.
  common::ManualClock clock;
  // The scale of 1.5 explains the physical sizes expected below: the main window of 380 by 440
  // logical pixels is 570 by 660.
  testing::ModelHost host{{{"primary", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.5}}};
  testing::FakeQueue queue{clock};
  RuntimeRecords records{&queue};
  TrayIcon icon{TrayIconDeps{&host, &clock, [] { return true; }}};
  StateRenderer renderer{RenderDeps{&host, &records, nullptr, &icon, nullptr, {}, {}}};
  AppFlags flags;
  std::vector<std::string> steps;
};

TEST_F(SetupTest, StartsEverythingInItsOrderOnWindows11) {
  // The argument list holds just the program name, so the start is not in the background and the
  // state loop is told to show.
  ASSERT_TRUE(setup_app(deps(22631, {"quillet"})));
  EXPECT_EQ(steps, (std::vector<std::string>{"webview main", "deep links 1", "agent endpoint",
                                             "diagnostic reports", "state loop shows"}));
  // The checkpoint has to be the first record, as setup_app writes it before it touches the
  // windows or the tray.
  ASSERT_FALSE(queue.records().empty());
  EXPECT_EQ(queue.records()[0].event, "startupCheckpoint");
  EXPECT_EQ(queue.records()[0].stage, "frameworkReady");
  ASSERT_TRUE(host.tray);
  EXPECT_EQ(host.tray->id, "vpn");
  EXPECT_EQ(host.tray->tooltip, "Ovrim VPN");
  // The key joins the off state, the light theme reported by the callback and the scale of the
  // primary monitor.
  EXPECT_EQ(host.tray->icon_key, "off-true-1.5");
  ASSERT_EQ(host.tray->menu.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> menu = {{"status", "Ovrim VPN"},
                                                                 {"toggle", "Connect"},
                                                                 {"update", "Check for updates"},
                                                                 {"", ""},
                                                                 {"open", "Open Ovrim VPN"},
                                                                 {"settings", "Settings…"},
                                                                 {"", ""},
                                                                 {"quit", "Quit Ovrim VPN"}};
  // The rows with an empty id and text are compared as well, so their places in the menu are fixed
  // too.
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(host.tray->menu[i].id, menu[i].first);
    EXPECT_EQ(host.tray->menu[i].text, menu[i].second);
  }
  // The status row shows text and must not be clickable.
  EXPECT_FALSE(host.tray->menu[0].enabled);
  EXPECT_TRUE(renderer.tray_registered());
  // Windows 11 keeps the configured width and the shadow.
  EXPECT_EQ(host.window("main")->inner_size, (shell::PhysicalSize{570, 660}));
  EXPECT_TRUE(host.window("main")->shadow);
}

TEST_F(SetupTest, Windows10WidensTheMainWindowAndDropsItsShadow) {
  ASSERT_TRUE(setup_app(deps(19045, {"quillet"})));
  // (380 + 32) * 1.5 = 618. The height is divided by the scale and multiplied again, so it stays
  // at 660.
  EXPECT_EQ(host.window("main")->inner_size, (shell::PhysicalSize{618, 660}));  // 412 × 440
  EXPECT_FALSE(host.window("main")->shadow);
}

TEST_F(SetupTest, InTheBackgroundOnlyAPendingShowOpensTheFirstWindow) {
  ASSERT_TRUE(setup_app(deps(22631, {"quillet", "--background"})));
  // The steps pile up over the repeated setups in this test, so the last entry is the one that
  // belongs to the latest call.
  EXPECT_EQ(steps.back(), "state loop waits");
  flags.pending_show = true;
  ASSERT_TRUE(setup_app(deps(22631, {"quillet", "--background"})));
  EXPECT_EQ(steps.back(), "state loop shows");
  // The flag must be used up, or a later background start would open a window nobody asked for.
  EXPECT_FALSE(flags.pending_show);
  // The switch is compared exactly, so another letter case makes this a normal start.
  ASSERT_TRUE(setup_app(deps(22631, {"quillet", "--Background"})));
  EXPECT_EQ(steps.back(), "state loop shows");
}

TEST_F(SetupTest, ATrayThatCannotBeBuiltFailsTheStartBeforeAnyTask) {
  host.fail_tray = true;
  EXPECT_FALSE(setup_app(deps(22631, {"quillet"})));
  // The webview is prepared before the tray is made, so it is the one step left; no deep link,
  // endpoint, report or state loop may follow the failure.
  EXPECT_EQ(steps, std::vector<std::string>{"webview main"});
}

struct MenuTest : SetupTest {
  void SetUp() override {
    // The override replaces the base version, so without this call the host loop and main window
    // would be missing.
    SetupTest::SetUp();
    renderer.register_tray();
    menu.renderer = &renderer;
    menu.start_operation = [this](std::string op) { operations.push_back(op); };
    menu.show_main_surface_or_defer = [this] { ++shown; };
    menu.open_settings = [this] { ++settings; };
    menu.quit = [this] { ++quits; };
  }
  TrayMenuDeps menu;
  std::vector<std::string> operations;
  int shown = 0;
  int settings = 0;
  int quits = 0;
};

TEST_F(MenuTest, ToggleAndUpdateFollowTheRenderedState) {
  // No state has been rendered yet, which counts as inactive, so the first click connects.
  on_tray_menu_event(menu, "toggle");
  renderer.render_state(*json::parse(R"({"phase":"connecting","revision":1})"));
  // Connecting already counts as active, so a click during the attempt cancels it with a
  // disconnect.
  on_tray_menu_event(menu, "toggle");
  renderer.render_state(*json::parse(R"({"phase":"connected","revision":2})"));
  on_tray_menu_event(menu, "toggle");
  on_tray_menu_event(menu, "update");
  // An availableUpdate in the state switches the update item from checking to installing, while
  // the disconnected phase turns the toggle back to connect.
  renderer.render_state(*json::parse(
      R"({"phase":"disconnected","revision":3,"availableUpdate":{"version":"0.4.6"}})"));
  on_tray_menu_event(menu, "toggle");
  on_tray_menu_event(menu, "update");
  EXPECT_EQ(operations, (std::vector<std::string>{"connect", "disconnect", "disconnect",
                                                  "checkUpdates", "connect", "update"}));
  // The status row and an unknown id must do nothing, so the operations stay at six.
  on_tray_menu_event(menu, "status");
  on_tray_menu_event(menu, "sparkly");
  on_tray_menu_event(menu, "open");
  on_tray_menu_event(menu, "settings");
  on_tray_menu_event(menu, "quit");
  EXPECT_EQ(operations.size(), 6u);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(settings, 1);
  EXPECT_EQ(quits, 1);
}

TEST_F(MenuTest, AnOperationThatFailsBringsTheMainSurfaceUp) {
  std::vector<std::string> sent;
  common::Result<json::Value> answer = common::make_error("serviceUnavailable");
  // The callback holds the answer by reference, so assigning a new one below changes the next
  // reply. It calls done before returning, so the wait ends without another thread.
  HostCall call = [&](json::Value request, auto done) {
    sent.push_back(std::string(request.find("operation")->as_string()));
    done(answer);
  };
  int brought = 0;
  const auto bring_up = [&] { ++brought; };
  // Here the request itself fails, so there is no state to render and the surface comes up at
  // once.
  run_tray_operation(call, renderer, bring_up, "connect");
  EXPECT_EQ(brought, 1);
  // This request succeeds but its state carries an error: revision 4 must be rendered and the
  // surface brought up as well.
  answer = *json::parse(R"({"phase":"disconnected","error":"serviceUnavailable","revision":4})");
  run_tray_operation(call, renderer, bring_up, "connect");
  EXPECT_EQ(brought, 2);
  EXPECT_EQ(renderer.last_revision(), 4u);
  // An error that is present but null is no failure, so the count stays at 2.
  answer = *json::parse(R"({"phase":"connected","error":null,"revision":5})");
  run_tray_operation(call, renderer, bring_up, "connect");
  EXPECT_EQ(brought, 2);
  EXPECT_EQ(sent, (std::vector<std::string>{"connect", "connect", "connect"}));
}

}  // namespace
}  // namespace ovrim::tray

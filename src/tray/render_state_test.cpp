/*
 * Feeds JSON snapshots to a renderer wired to a model window host, a fake journal queue and real
 * menu, icon, onboarding and notifier objects. What comes out is read from the host's lists of
 * text changes and events, from the queue's records and from the small counters the callbacks
 * fill. The fixture starts the event loop and registers the tray before a test begins; the last
 * test builds its own renderer to see what happens without a tray. Revisions drive most cases,
 * since a snapshot without a higher one stops before the tray.
 */
#include "tray/render_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "tray/testing/model_host.hpp"
#include "tray/tray_icon.hpp"
#include "tray/tray_test_support.hpp"
#include "tray/update_notes.hpp"
#include "tray/windows_ui.hpp"

namespace ovrim::tray {
namespace {

namespace json = common::json;

// The result is dereferenced unchecked, so the text must be valid JSON.
json::Value state(std::string_view text) { return *json::parse(text); }

struct RenderTest : ::testing::Test {
  void SetUp() override {
    // The loop has to run before the first rendering, because setting an item's text waits for it.
    host.start_loop();
    shell::TrayConfig tray;
    tray.menu = initial_tray_menu();
    ASSERT_TRUE(host.create_tray(tray));
    icon.mark_created();
    // Comes after the tray is created: from here on an accepted snapshot changes item texts, which
    // must exist by then.
    renderer.register_tray();
  }

  // The changes of one item in the order the host made them. The host's lock is taken because its
  // loop thread may be adding to the list.
  std::vector<std::pair<std::string, std::string>> changes_of(std::string_view id) {
    auto lock = host.lock();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : host.text_changes)
      if (c.first == id) out.push_back(c);
    return out;
  }

  // The text the host has now, as opposed to `item_texts`, which is what the renderer remembers
  // having applied. An unknown id gives an empty string.
  std::string menu_text(std::string_view id) {
    auto lock = host.lock();
    for (const auto& item : host.tray->menu)
      if (item.id == id) return item.text;
    return "";
  }

  common::ManualClock clock;
  testing::ModelHost host;
  testing::FakeQueue queue{clock};
  RuntimeRecords records{&queue};
  // One entry per opening of the welcome window; the renderer is given a callback for it, so it
  // does not go through `ui.open_window`.
  std::vector<std::string> opened;
  Ui ui{[this] {
    UiDeps d;
    d.host = &host;
    d.clock = &clock;
    // Runs the task at once on the calling thread, so its effects are there when the call returns.
    d.spawn_blocking = [](std::function<void()> task) { task(); };
    // Delayed tasks are dropped, so no timer of the user interface fires in these tests.
    d.run_after = [](std::chrono::milliseconds, std::function<void()>) {};
    return d;
  }()};
  TrayIcon icon{TrayIconDeps{&host, &clock, [] { return false; }}};
  // The notifier shows its toasts outside its own lock, so renderers on several threads may record
  // at once.
  std::mutex toasts_mutex;
  std::vector<UpdateToast> toasts;
  UpdateNotifier notifier{[this](UpdateToast t) {
    const std::lock_guard lock(toasts_mutex);
    toasts.push_back(std::move(t));
  }};
  // Counts instead of ending the program, so a test can go on after it. A plain int is enough,
  // since the test with several threads sends nothing that ends the program.
  int ended = 0;
  // Declared last because it keeps pointers to the members above: it is built after them and
  // destroyed before them.
  StateRenderer renderer{RenderDeps{&host, &records, &ui, &icon, &notifier, [this] { ++ended; },
                                    [this] { opened.push_back("welcome"); }}};
};

TEST_F(RenderTest, ConcurrentRenderersChangeTheTrayOncePerNewerRevision) {
  constexpr std::uint64_t kRevisions = 300;
  std::vector<std::uint64_t> order(kRevisions);
  for (std::uint64_t i = 0; i < kRevisions; ++i) order[i] = i + 1;
  // A fixed seed gives the same shuffled order on each run; only the timing of the threads varies.
  std::mt19937 random(41);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<std::thread> renderers;
  constexpr std::size_t kThreads = 8;
  for (std::size_t t = 0; t < kThreads; ++t) {
    renderers.emplace_back([&, t] {
      // Thread t takes places t, t + 8, t + 16 and so on: thread 0 has 0, 8, up to 296. Together
      // the threads render each revision exactly once.
      for (std::size_t i = t; i < order.size(); i += kThreads) {
        const auto r = std::to_string(order[i]);
        // The revision is also the last part of the offered version, so a menu text tells which
        // snapshot wrote it: revision 17 gives "Update to 1.0.17".
        renderer.render_state(state(R"({"phase":"connected","revision":)" + r +
                                    R"(,"availableUpdate":{"version":"1.0.)" + r + R"("}})"));
      }
    });
  }
  for (auto& t : renderers) t.join();

  // Each change of the update item came from a revision newer than every one before it, and no
  // revision changed it twice.
  const auto updates = changes_of("update");
  // Without a change the loop below would pass without checking anything.
  ASSERT_FALSE(updates.empty());
  std::uint64_t previous = 0;
  for (const auto& [id, text] : updates) {
    // `rfind` with position 0 tests for a prefix; that prefix is 14 characters long, so the number
    // starts at index 14.
    ASSERT_EQ(text.rfind("Update to 1.0.", 0), 0u) << text;
    const std::uint64_t r = std::stoull(text.substr(14));
    // Strictly greater covers both rules: a smaller number would be an old snapshot written late,
    // an equal one a second change by the same revision.
    EXPECT_GT(r, previous) << text;
    previous = r;
  }
  // Whatever the order of the threads, 300 is higher than all the others and so is accepted and
  // stays last.
  EXPECT_EQ(previous, kRevisions);
  EXPECT_EQ(renderer.last_revision(), kRevisions);
  EXPECT_EQ(menu_text("update"), "Update to 1.0.300");
  EXPECT_EQ(renderer.item_texts()[2], "Update to 1.0.300");
  // The texts that never change were set once.
  EXPECT_EQ(changes_of("status").size(), 1u);
  EXPECT_EQ(changes_of("quit").size(), 1u);
  EXPECT_FALSE(host.wrong_thread);
}

TEST_F(RenderTest, OnlyNewerRevisionsChangeTheTray) {
  // Revision 0 is not above the starting value of 0, so even the first snapshot is refused.
  renderer.render_state(state(R"({"phase":"connected","revision":0})"));
  EXPECT_TRUE(changes_of("status").empty());
  renderer.render_state(state(R"({"phase":"connected","revision":7})"));
  // Three refusals in a row: 6 is older than 7, the second 7 is not newer, and "8" is a string and
  // not a count.
  renderer.render_state(state(R"({"phase":"disconnected","revision":6})"));
  renderer.render_state(state(R"({"phase":"connecting","revision":7})"));
  renderer.render_state(state(R"({"phase":"connecting","revision":"8"})"));
  EXPECT_EQ(changes_of("status"),
            (std::vector<std::pair<std::string, std::string>>{{"status", "Connected"}}));
  // Still the state of revision 7; the refused "disconnected" did not reach it.
  EXPECT_TRUE(renderer.active());
  EXPECT_EQ(renderer.last_revision(), 7u);
  // Two identical snapshots with new revisions hand nothing more to the event loop.
  const auto before = [&] {
    auto lock = host.lock();
    return host.text_changes.size();
  }();
  // Accepted, as 9 is above 7, but its six texts equal the remembered ones, so none is sent.
  renderer.render_state(state(R"({"phase":"connected","revision":9})"));
  auto lock = host.lock();
  EXPECT_EQ(host.text_changes.size(), before);
}

TEST_F(RenderTest, AFailedItemTextIsRetriedByTheNextSnapshot) {
  // One attempt to set this item's text fails; the next succeeds.
  host.fail_text["toggle"] = 1;
  renderer.render_state(state(R"({"phase":"connected","revision":1})"));
  // The text from the initial menu, as the change to "Disconnect" did not take effect.
  EXPECT_EQ(menu_text("toggle"), "Connect");
  // The renderer remembers nothing for the failed item, and this is what makes the next snapshot
  // try again.
  EXPECT_EQ(renderer.item_texts()[1], "");
  EXPECT_EQ(menu_text("status"), "Connected");
  // The content is the same, but a new revision is needed for the snapshot to be accepted at all.
  renderer.render_state(state(R"({"phase":"connected","revision":2})"));
  EXPECT_EQ(menu_text("toggle"), "Disconnect");
  EXPECT_EQ(renderer.item_texts()[1], "Disconnect");
  EXPECT_EQ(changes_of("toggle").size(), 1u);
  // The retry is per item: the status text had been applied and is not sent a second time.
  EXPECT_EQ(changes_of("status").size(), 1u);
}

TEST_F(RenderTest, RenderingOnTheEventLoopThreadIsRefused) {
  // This style runs the test binary afresh for the child process. The fixture already has a loop
  // thread, and a plain fork would carry over only the thread that calls it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Goes through the host so that the rendering happens on the loop thread; the text must appear
  // on the child's standard error.
  EXPECT_DEATH(host.run_on_main_thread(
                   [&] { renderer.render_state(state(R"({"phase":"connected","revision":1})")); }),
               "render_state called on the event-loop thread");
}

// The rows cover the edges of each choice: "ru-RU" is not taken for Russian, "disconnecting" and a
// missing phase read as not connected, a ready 0.4.5 does not make an offered 0.4.6 ready, and a
// version given as the number 7 is no offer.
TEST(MenuTexts, EnglishAndRussian) {
  const struct {
    const char* state;
    MenuTexts texts;
  } cases[] = {
      {R"({"phase":"connected"})",
       {"Connected", "Disconnect", "Check for updates", "Open Ovrim VPN", "Settings…",
        "Quit Ovrim VPN"}},
      {R"({"phase":"connecting","language":"ru"})",
       {"Подключение…", "Отключить", "Проверить обновления", "Открыть Ovrim VPN", "Настройки…",
        "Завершить Ovrim VPN"}},
      {R"({"phase":"disconnecting","language":"ru"})",
       {"Не подключено", "Подключить", "Проверить обновления", "Открыть Ovrim VPN", "Настройки…",
        "Завершить Ovrim VPN"}},
      {R"({"phase":"connecting","language":"ru-RU"})",
       {"Connecting…", "Disconnect", "Check for updates", "Open Ovrim VPN", "Settings…",
        "Quit Ovrim VPN"}},
      {R"({"phase":"connected","language":"ru","availableUpdate":{"version":"0.4.6"}})",
       {"Подключено", "Отключить", "Обновить до 0.4.6", "Открыть Ovrim VPN", "Настройки…",
        "Завершить Ovrim VPN"}},
      {R"({"availableUpdate":{"version":"0.4.6"},"updateProgress":{"phase":"ready","version":"0.4.6"}})",
       {"Not connected", "Connect", "Restart to update (0.4.6)", "Open Ovrim VPN", "Settings…",
        "Quit Ovrim VPN"}},
      {R"({"availableUpdate":{"version":"0.4.6"},"updateProgress":{"phase":"ready","version":"0.4.5"}})",
       {"Not connected", "Connect", "Update to 0.4.6", "Open Ovrim VPN", "Settings…",
        "Quit Ovrim VPN"}},
      {R"({"language":"ru","availableUpdate":{"version":"0.4.6"},"updateProgress":{"phase":"ready","version":"0.4.6"}})",
       {"Не подключено", "Подключить", "Перезапустить и обновить (0.4.6)", "Открыть Ovrim VPN",
        "Настройки…", "Завершить Ovrim VPN"}},
      {R"({"availableUpdate":{"version":7}})",
       {"Not connected", "Connect", "Check for updates", "Open Ovrim VPN", "Settings…",
        "Quit Ovrim VPN"}},
  };
  // The snapshot is printed on failure, which tells the row.
  for (const auto& c : cases) EXPECT_EQ(menu_texts(state(c.state)), c.texts) << c.state;
}

TEST_F(RenderTest, MenuAndTooltipInRussianThroughTheTray) {
  // Phase, language and offer arrive in a single snapshot, so one accepted revision has to bring
  // the menu, the icon and the tooltip up to date.
  renderer.render_state(state(
      R"({"phase":"connected","language":"ru","revision":3,"availableUpdate":{"version":"0.4.6"}})"));
  const std::vector<std::string> expected = {"Подключено",        "Отключить",
                                             "Обновить до 0.4.6", "Открыть Ovrim VPN",
                                             "Настройки…",        "Завершить Ovrim VPN"};
  for (std::size_t i = 0; i < kMenuItemIds.size(); ++i)
    EXPECT_EQ(menu_text(kMenuItemIds[i]), expected[i]);
  EXPECT_EQ(icon.tooltip_now(), "Ovrim VPN — Подключено — Доступно обновление 0.4.6");
  EXPECT_EQ(icon.icon_key_now(), "on-update-false-1");
  EXPECT_TRUE(renderer.update_available());
}

TEST_F(RenderTest, OneStateChangedRecordPerNewSummary) {
  // Without a revision the snapshot stops before the tray and is journaled all the same.
  // "uninstalled" becomes the unknown word in the record, while "cancelled" is in the vocabulary.
  renderer.render_state(state(R"({"phase":"uninstalled","error":"cancelled"})"));
  renderer.render_state(state(R"({"phase":"connected","desiredConnected":true,"revision":1})"));
  // Only the revision differs, and that is not part of the summary: five snapshots give four
  // records.
  renderer.render_state(state(R"({"phase":"connected","desiredConnected":true,"revision":2})"));
  renderer.render_state(state(R"({"phase":"disconnected","error":"notAWordOfOurs"})"));
  // Members of the wrong type: the phase becomes unknown, the error counts as none, and the wish
  // to be connected stays empty.
  renderer.render_state(state(R"({"phase":7,"error":5,"desiredConnected":"yes"})"));
  const auto recorded = queue.records();
  ASSERT_EQ(recorded.size(), 4u);
  const struct {
    const char* phase;
    const char* code;
    std::optional<bool> desired;
  } expected[] = {{"unknown", "cancelled", std::nullopt},
                  {"connected", "none", true},
                  {"disconnected", "unknown", std::nullopt},
                  {"unknown", "none", std::nullopt}};
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i].event, "stateChanged");
    EXPECT_EQ(recorded[i].phase, expected[i].phase) << i;
    EXPECT_EQ(recorded[i].code, expected[i].code) << i;
    // An optional within an optional: the outer one says that the record has the field, the inner
    // one holds the wish or nothing.
    ASSERT_TRUE(recorded[i].desiredConnected) << i;
    EXPECT_EQ(*recorded[i].desiredConnected, expected[i].desired) << i;
  }
  // The account facts follow every snapshot with a phase.
  EXPECT_EQ(renderer.account_context()->phase, "disconnected");
  // The account facts keep the host's own error word, where the journal has "unknown". The last
  // snapshot changed nothing here, since its phase is not a string.
  EXPECT_EQ(renderer.account_context()->error, "notAWordOfOurs");
}

TEST_F(RenderTest, TheOnboardingStagesOfANewUser) {
  std::uint64_t revision = 0;
  // Raises the revision on each call so that no snapshot is refused as old. `extra` is put right
  // after the revision number and so must begin with a comma.
  auto render = [&](std::string phase, std::string extra = "") {
    renderer.render_state(state(R"({"phase":")" + phase + R"(","revision":)" +
                                std::to_string(++revision) + extra + "}"));
  };
  // "loading" leaves the onboarding untouched, so the stage is still 0.
  render("loading");
  EXPECT_EQ(ui.onboarding().stage, 0);
  render("signedOut");
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(ui.onboarding().stage, 1);
  // Phases on the way to a connection keep stage 1.
  render("signingIn");
  render("disconnected");
  EXPECT_EQ(ui.onboarding().stage, 1);
  render("connected");
  EXPECT_TRUE(ui.onboarding_connected());
  // A separate call records the result; after it the stage is 2, and "setup" does not take it
  // back.
  ui.record_onboarding_result();
  EXPECT_EQ(ui.onboarding().stage, 2);
  render("setup");
  EXPECT_EQ(ui.onboarding().stage, 2);
  render("disconnected");
  render("signedOut");  // signing out begins it anew
  EXPECT_EQ(ui.onboarding().stage, 1);
  EXPECT_EQ(opened.size(), 2u);
  // The same phase again opens no second window, because the onboarding has already begun.
  render("signedOut");
  EXPECT_EQ(opened.size(), 2u);
  // The error keeps the program running, yet the onboarding goes back to stage 0.
  render("restarting", R"(,"error":"updateFailed")");
  EXPECT_EQ(ui.onboarding().stage, 0);
  EXPECT_EQ(ended, 0);
  // Here the phase is "connected" but a remote update is required, and the onboarding does not
  // count that as connected.
  render("connected", R"(,"remoteUpdateRequired":true)");
  EXPECT_FALSE(ui.onboarding_connected());
}

TEST_F(RenderTest, SetupWithItsSetupCompleteOpensNoWelcome) {
  // "setup" with `setupComplete` set does not begin the onboarding.
  renderer.render_state(state(R"({"phase":"setup","setupComplete":true,"revision":1})"));
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(ui.onboarding().stage, 0);
  // Without that member, "access" begins it and opens the welcome window.
  renderer.render_state(state(R"({"phase":"access","revision":2})"));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(ui.onboarding().stage, 1);
}

TEST_F(RenderTest, OneEventPerVisibleWindowAndTheEndOfTheProgram) {
  // Both windows exist but are not shown yet, and "welcome" is not created at all, so the first
  // rendering sends nothing.
  for (const char* label : {"main", "settings"}) {
    shell::WindowConfig c;
    c.label = label;
    ASSERT_TRUE(host.create_window(c));
  }
  renderer.render_state(state(R"({"phase":"connected","revision":1})"));
  EXPECT_TRUE(host.emits.empty());
  ASSERT_TRUE(host.show("settings"));
  renderer.render_state(state(R"({"phase":"connected","revision":2})"));
  EXPECT_EQ(host.emits.size(), 1u);
  ASSERT_TRUE(host.show("main"));
  // Two windows are visible now, so two events join the earlier one, making three. The members
  // stand in another order than in the snapshots before, which shows that their order is kept.
  renderer.render_state(state(R"({"revision":3,"phase":"connected"})"));
  ASSERT_EQ(host.emits.size(), 3u);
  // The snapshot goes out exactly as the host gave it.
  EXPECT_EQ(host.emits.back(), (std::pair<std::string, std::string>{
                                   "vpn-state", R"({"revision":3,"phase":"connected"})"}));
  // Sends the last accepted snapshot once more, without a new revision.
  renderer.emit_state();
  EXPECT_EQ(host.emits.back().second, R"({"revision":3,"phase":"connected"})");

  // The three endings side by side: an error word does not end the program, while an error of null
  // and a missing error both do.
  renderer.render_state(state(R"({"phase":"restarting","error":"updateFailed","revision":4})"));
  EXPECT_EQ(ended, 0);
  renderer.render_state(state(R"({"phase":"restarting","error":null,"revision":5})"));
  EXPECT_EQ(ended, 1);
  renderer.render_state(state(R"({"phase":"uninstalled","revision":6})"));
  EXPECT_EQ(ended, 2);
}

TEST(RenderBeforeTheTray, JournalsAndKeepsTheAccountButChangesNothingElse) {
  // Builds its own objects, because the fixture registers the tray in its set-up.
  common::ManualClock clock;
  testing::ModelHost host;
  testing::FakeQueue queue{clock};
  RuntimeRecords records{&queue};
  // No user interface, icon, notifier or callbacks: a rendering that stops before the tray needs
  // none of them.
  StateRenderer renderer{RenderDeps{&host, &records, nullptr, nullptr, nullptr, {}, {}}};
  renderer.render_state(state(R"({"phase":"connected","username":"u","revision":1})"));
  EXPECT_EQ(queue.records().size(), 1u);
  EXPECT_EQ(renderer.account_context()->username, "u");
  // Revision 1 was not used up, so the same snapshot could still be accepted after
  // `register_tray`.
  EXPECT_EQ(renderer.last_revision(), 0u);
  // Nothing has been accepted and no tray is registered, so there is no snapshot to send.
  renderer.emit_state();
  EXPECT_TRUE(host.emits.empty());
}

}  // namespace
}  // namespace ovrim::tray

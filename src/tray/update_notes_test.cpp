/*
 * Feeds small JSON snapshots to an UpdateNotifier and compares the toasts it hands to its callback
 * with the expected count and text. The fixture collects them in a vector, so a test can send
 * several snapshots in a row and see which ones were silent. The last test replaces that collector
 * with a locked one and calls a single notifier from several threads.
 */
#include "tray/update_notes.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ovrim::tray {
namespace {

namespace json = common::json;

// An empty ready_version leaves updateProgress out, which makes the offer one that is not ready.
// The arguments are pasted in without escaping and the parse result is dereferenced unchecked, so
// they must keep the JSON valid.
json::Value offer(std::string_view version, std::string_view ready_version = "",
                  std::string_view language = "en") {
  std::string text = R"({"language":")" + std::string(language) +
                     R"(","availableUpdate":{"version":")" + std::string(version) + R"("})";
  if (!ready_version.empty())
    text +=
        R"(,"updateProgress":{"phase":"ready","version":")" + std::string(ready_version) + R"("})";
  return *json::parse(text + "}");
}

struct NotifyTest : ::testing::Test {
  std::vector<UpdateToast> shown;
  // The callback stores the toast before notify_update returns, so tests can read the vector
  // straight away.
  UpdateNotifier notifier{[this](UpdateToast t) { shown.push_back(std::move(t)); }};
};

TEST_F(NotifyTest, OneAvailableAndOneReadyToastPerVersion) {
  for (int i = 0; i < 5; ++i) notifier.notify_update(offer("0.4.6"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Ovrim VPN 0.4.6 is available");
  EXPECT_EQ(shown[0].body,
            "Downloading in the background. It will install automatically when idle or on next "
            "restart.");
  for (int i = 0; i < 3; ++i) notifier.notify_update(offer("0.4.6", "0.4.6"));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Ovrim VPN 0.4.6 is ready to install");
  EXPECT_EQ(shown[1].body,
            "Choose Restart to update in the menu, or wait for automatic restart when idle.");
  // Offered again, not ready: it was the last ready version.
  notifier.notify_update(offer("0.4.6"));
  EXPECT_EQ(shown.size(), 2u);
}

TEST_F(NotifyTest, AnOfferThatMovesAwayAndBackIsAnnouncedAgain) {
  notifier.notify_update(offer("0.4.6"));
  // Only the latest offer is remembered, so 0.4.7 overwrites 0.4.6 and the next call finds no
  // match.
  notifier.notify_update(offer("0.4.7"));
  notifier.notify_update(offer("0.4.6"));
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Ovrim VPN 0.4.6 is available");
  EXPECT_EQ(shown[1].title, "Ovrim VPN 0.4.7 is available");
  EXPECT_EQ(shown[2].title, "Ovrim VPN 0.4.6 is available");
}

TEST_F(NotifyTest, FirstSeenReadyIsOnlyTheReadyToastInRussian) {
  notifier.notify_update(offer("0.4.6", "0.4.6", "ru"));
  // The ready toast also recorded 0.4.6 as offered, so this call adds nothing.
  notifier.notify_update(offer("0.4.6", "", "ru"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Обновление Ovrim VPN 0.4.6 готово");
  EXPECT_EQ(shown[0].body,
            "Нажмите «Перезапустить и обновить» в меню приложения или дождитесь автоперезапуска.");
  notifier.notify_update(offer("0.4.7", "0.4.6", "ru"));  // ready names another version
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Доступно обновление Ovrim VPN 0.4.7");
  EXPECT_EQ(shown[1].body,
            "Загружается в фоне. Установится автоматически при простое или при следующем запуске.");
}

TEST_F(NotifyTest, NoVersionNoToast) {
  // In turn: no update object, an object without a version, a version that is a number, and a
  // string where the object belongs.
  for (const char* text :
       {R"({})", R"({"availableUpdate":{}})", R"({"availableUpdate":{"version":46}})",
        R"({"availableUpdate":"0.4.6"})"})
    notifier.notify_update(*json::parse(text));
  EXPECT_TRUE(shown.empty());
}

TEST_F(NotifyTest, ConcurrentRenderingsAnnounceAVersionOnce) {
  // The notifier calls back outside its own lock, so the collector needs one of its own.
  std::mutex mutex;
  std::vector<UpdateToast> seen;
  UpdateNotifier shared([&](UpdateToast t) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(t));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) shared.notify_update(offer("0.5.0"));
    });
  // All threads are joined before the vector is read without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace ovrim::tray

// Creation of the host on first use: one host and one maintenance task under concurrent first
// calls, the start-up reading of the stored files, the initial state and the analytics settings.

#include <filesystem>

#include "host/core/testing/host_fixture.hpp"
#include "host/vault.hpp"

namespace ovrim::host {
namespace {

using testing::Value;

// Adds one to the fixture's counter when it is destroyed, which shows whether the host that owned
// it was released. The counter belongs to the fixture, so it can still be read after the sink is
// gone.
class CountingSink final : public AnalyticsSink {
 public:
  explicit CountingSink(std::atomic<int>& released) : released_(released) {}
  ~CountingSink() override { ++released_; }
  void capture(analytics::CaptureRequest request) override {
    captured.push_back(std::move(request));
  }
  void set_active(bool active) override { activity.push_back(active); }
  void refresh_enabled() override {}
  std::vector<analytics::CaptureRequest> captured;
  std::vector<bool> activity;

 private:
  std::atomic<int>& released_;
};

// Replaces the outside inputs of host creation with members of the fixture, while the preferences
// and credentials are real files in the test's folder. The lambdas capture `this`, so a cell made
// from environment() must not be used after the fixture is gone.
class Creation : public testing::HostTest {
 protected:
  HostEnvironment environment() {
    HostEnvironment env;
    env.hooks = hooks();
    env.hooks.path_examinable = [](std::string_view) { return true; };
    // Returns at once after counting, so the real loop around it goes on to its pause between
    // rounds.
    env.hooks.maintenance_round = [this](std::shared_ptr<Host>) -> asio::awaitable<void> {
      ++rounds_;
      co_return;
    };
    env.folder = &folder_;
    // Looks only in `variables_`, so variables set on the machine that runs the tests cannot
    // change a result. A missing name reads as unset, which differs from an empty value.
    env.getenv = [this](std::string_view name) -> std::optional<std::string> {
      const auto it = variables_.find(std::string(name));
      if (it == variables_.end()) return std::nullopt;
      return it->second;
    };
    env.start_analytics = [this](analytics::AnalyticsConfig config) {
      // Builds run on blocking workers and two may overlap, so the recorded lists need a lock.
      std::lock_guard lock(configs_mutex_);
      configs_.push_back(config);
      return std::make_unique<CountingSink>(released_);
    };
    env.default_ui_language = [this] { return language_id_; };
    env.preferred_language = [] { return Language::kEn; };
    // The real writer outlives the test and would keep a file open inside the test's folder.
    env.start_journal = [this](DataFolder& folder) {
      std::lock_guard lock(configs_mutex_);
      journal_folders_.push_back(&folder);
    };
    return env;
  }

  common::Result<std::shared_ptr<Host>> create(HostCell& cell) { return run(cell.get()); }

  // A failed ASSERT leaves only this helper, and the calling test would carry on.
  void store_session() {
    Vault vault;
    vault.session = Session{42, common::SecretString("demo"), common::SecretString("a"),
                            common::SecretString("r"), 4'000'000'000};
    vault.dirty = true;
    ASSERT_TRUE(save_vault(folder_, vault).ok());
  }

  std::map<std::string, std::string> variables_;
  // Guards both `configs_` and `journal_folders_`.
  std::mutex configs_mutex_;
  // Gets one entry for each build that reaches the analytics start, in the order of the builds.
  std::vector<analytics::AnalyticsConfig> configs_;
  std::vector<DataFolder*> journal_folders_;
  std::atomic<int> released_{0};
  std::atomic<int> rounds_{0};
  std::uint16_t language_id_ = 0x0409;
};

// Both calls are spawned before either is finished, so they can overlap. Whether one or two builds
// happen depends on timing, so the test compares against builds() instead of a fixed number.
TEST_F(Creation, ConcurrentFirstCallsMakeOneHostAndOneMaintenanceTask) {
  HostCell cell(environment());
  auto first = spawn(cell.get());
  auto second = spawn(cell.get());
  const auto a = finish(std::move(first));
  const auto b = finish(std::move(second));
  ASSERT_TRUE(a.ok()) << a.code() << ": " << a.error().detail;
  ASSERT_TRUE(b.ok()) << b.code() << ": " << b.error().detail;
  EXPECT_EQ(a->get(), b->get());
  // With two builds one sink must be gone, with a single build none: the winner's sink stays alive
  // with its host.
  EXPECT_EQ(cell.maintenance_tasks(), 1u);
  // Every losing build was released, its analytics client with it.
  EXPECT_EQ(released_.load(), static_cast<int>(cell.builds()) - 1);
  // The task is only spawned by the time get() returns, so its first round has to be waited for.
  ASSERT_TRUE(run_until([&] { return rounds_.load() >= 1; }));

  // Later calls find the host without reading any file.
  std::filesystem::remove(file(kPreferencesFile));
  const auto later = create(cell);
  EXPECT_EQ(later->get(), a->get());
  // Another load would have written the file again, so its absence shows that the stored host was
  // used.
  EXPECT_FALSE(exists(kPreferencesFile));
  EXPECT_EQ(cell.maintenance_tasks(), 1u);
}

// The folder holds no credentials here, so the user name is null, and the fixture's language id
// 0x0409 gives "en".
TEST_F(Creation, TheInitialStateComesFromTheStoredFiles) {
  HostCell cell(environment());
  const auto host = create(cell);
  ASSERT_TRUE(host.ok()) << host.code();
  std::lock_guard lock((*host)->state_mutex);
  const HostState& s = (*host)->state;
  EXPECT_EQ(s.phase, HostPhase::kLoading);
  EXPECT_EQ(s.revision, 0u);
  EXPECT_EQ(reply_text(s.object.at("username")), "null");
  EXPECT_EQ(reply_text(s.object.at("systemLanguage")), R"("en")");
  // This label comes from the built-in country text, which the fixture does not replace, so the
  // expected value must change along with that text.
  EXPECT_EQ(reply_text(s.object.at("countryRanges")), R"("2026-06")");
  EXPECT_EQ(reply_text(s.object.at("devices")), "[]");
  EXPECT_EQ(reply_text(s.object.at("appVersion")), R"("0.4.5")");
  EXPECT_EQ(reply_text(s.object.at("setupState")), R"("unknown")");
  EXPECT_TRUE(exists(kPreferencesFile));  // written in canonical form at start
  std::lock_guard journal_lock(configs_mutex_);
  // Comparing the whole list also checks that a single creation starts the journal exactly once.
  EXPECT_EQ(journal_folders_, std::vector<DataFolder*>{&folder_});  // on the host's own folder
}

// The first two ids differ only in their region bits and both reduce to 0x09. 0x0407 reduces to
// 0x07 and 0 stays 0, neither of them a known language.
TEST_F(Creation, SystemLanguageIsEnglishRussianOrNothing) {
  const std::pair<std::uint16_t, std::optional<std::string_view>> cases[] = {
      {0x0409, "en"}, {0x0809, "en"}, {0x0419, "ru"}, {0x0407, std::nullopt}, {0, std::nullopt}};
  for (const auto& [id, word] : cases) EXPECT_EQ(system_language_word(id), word) << id;
}

// In order, the cases show: an unset wish connects under auto-connect; an explicit false stops it;
// a resume after an update overrides that false; a wish of true does nothing without auto-connect;
// and without a session nothing connects, even with every other flag on.
TEST_F(Creation, TheConnectWishFollowsTheSessionAndThePreferences) {
  struct Case {
    bool session;
    bool auto_connect;
    std::optional<bool> desired;
    bool resume;
    bool expected;
  };
  const Case cases[] = {
      {true, true, std::nullopt, false, true}, {true, true, false, false, false},
      {true, true, false, true, true},         {true, false, true, false, false},
      {false, true, true, true, false},
  };
  for (const auto& c : cases) {
    // Removes the session an earlier case stored, so that the last case really starts signed out.
    std::filesystem::remove(file(kCredentialsFile));
    if (c.session) store_session();
    Preferences prefs = default_preferences(Language::kEn);
    prefs.auto_connect = c.auto_connect;
    prefs.desired_connected = c.desired;
    prefs.resume_after_update = c.resume;
    ASSERT_TRUE(save_preferences(folder_, prefs).ok());
    // A cell keeps its first host, so each case needs a new one to read the files again.
    HostCell cell(environment());
    const auto host = create(cell);
    ASSERT_TRUE(host.ok()) << host.code();
    std::lock_guard lock((*host)->state_mutex);
    EXPECT_EQ((*host)->state.desired_connected, c.expected)
        << c.session << c.auto_connect << c.desired.value_or(2) << c.resume;
    if (c.session) {
      EXPECT_EQ(reply_text((*host)->state.object.at("username")), R"("demo")");
    }
  }
}

// The values near "1", with a space before or after it or a leading zero, must all count as off.
// The second case also shows that ignoring analytics still starts the client, only with capture
// disabled.
TEST_F(Creation, AnalyticsModesCountOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> qa;
    std::optional<std::string> ignore;
    bool is_qa;
    bool captures;
  };
  const Case cases[] = {
      {"1", std::nullopt, true, true}, {"true", "1", false, false},       {"1 ", "01", false, true},
      {" 1", "", false, true},         {std::nullopt, " 1", false, true},
  };
  for (const auto& c : cases) {
    variables_.clear();
    if (c.qa) variables_["OVRIM_ANALYTICS_QA"] = *c.qa;
    if (c.ignore) variables_["OVRIM_ANALYTICS_IGNORE"] = *c.ignore;
    HostCell cell(environment());
    ASSERT_TRUE(create(cell).ok());
    std::lock_guard lock(configs_mutex_);
    // Each pass builds one host and waits for it, so the last entry belongs to this case.
    const auto& config = configs_.back();
    EXPECT_EQ(config.qa, c.is_qa);
    EXPECT_EQ(config.capture_enabled, c.captures);
    EXPECT_EQ(config.storage_dir, dir() / (c.is_qa ? "analytics-tovel-qa" : "analytics-tovel"));
    EXPECT_EQ(config.producer_key, analytics::built_in_producer_key(c.is_qa));
    EXPECT_EQ(config.expires_at_ms, 4070908800000);
    EXPECT_EQ(config.app_version, "0.4.5");
  }
}

// A directory in place of the credentials file makes reading it fail, while the damaged
// preferences before it can be repaired.
TEST_F(Creation, AnUnreadableCredentialsFileFailsEveryCallAndKeepsRepairs) {
  write(kPreferencesFile, "{damaged");
  std::filesystem::create_directory(file(kCredentialsFile));
  HostCell cell(environment());
  // The second pass shows that a failure is not stored: the cell tries again and reports the same
  // word.
  for (int i = 0; i < 2; ++i) {
    const auto host = create(cell);
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.code(), "permissionDenied");
  }
  EXPECT_EQ(cell.maintenance_tasks(), 0u);
  EXPECT_TRUE(exists(kPreferencesRecoveryFile));
  // rfind with position 0 can match only at the start, so this checks that the repaired file
  // begins with the language key.
  EXPECT_EQ(read(kPreferencesFile).rfind(R"({"language":)", 0), 0u);
}

// Covers a label with extra blanks and a carriage return around it on the second line, a marker
// with nothing after it, and a text without a marker.
TEST(CountryRangesRelease, IsTheTextAfterTheMarker) {
  EXPECT_EQ(country_ranges_release("# a\n# release:  2026-10 \r\n1.0.0.0/8\n"), "2026-10");
  EXPECT_EQ(country_ranges_release("# release: \n"), "");
  EXPECT_EQ(country_ranges_release("1.0.0.0/8\n"), "");
}

}  // namespace
}  // namespace ovrim::host

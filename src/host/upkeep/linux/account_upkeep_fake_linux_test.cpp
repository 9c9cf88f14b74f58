// Account and connection upkeep against the fake backend, on the host's clock: the catalogue and
// account schedules, the back-off while the backend is down and the recovery without a restart,
// the renewal and its access-loss words, and a tunnel that account work never drops.

#include <gtest/gtest.h>

#include "host/backend/backend_hooks.hpp"
#include "host/backend/provisioning.hpp"
#include "host/backend/testing/backend_host_fixture.hpp"
#include "host/upkeep/maintenance.hpp"
#include "host/upkeep/testing/model_service.hpp"

namespace ovrim::host {
namespace {

using pipe::CommandVariant;

class UpkeepWithBackend : public testing::BackendHostTest {
 protected:
  void SetUp() override {
    BackendHostTest::SetUp();
    if (HasFatalFailure()) return;
    make_fresh_host();
  }

  // A new host over the same data folder, with an empty vault and a new model service.
  void make_fresh_host() {
    model_ = std::make_shared<testing::ModelService>();
    auto options = fake().options();
    options.clock = &clock_;
    HostHooks h = hooks();
    h.service = model_;
    h = with_backend_hooks(std::move(h));
    auto host = make_host(context_.get_executor(), std::move(h), folder_, initial_state(),
                          std::make_unique<testing::RecordingSink>(), options);
    ASSERT_TRUE(host.ok()) << host.code();
    host_ = std::move(host).value();
    cell_ = std::make_unique<HostCell>(host_);
    UpkeepHooks seams;
    seams.query_service_state = [] { return std::string("running"); };
    seams.system_proxy_active = [] { return false; };
    seams.idle_seconds = [] { return std::optional<std::uint64_t>(); };
    upkeep_ = complete_upkeep_hooks(std::move(seams));
  }

  void round() { run(maintenance_round(host_, upkeep_)); }

  // Both clocks, the host's and the fake's, move on.
  void advance(std::uint64_t seconds) {
    clock_.advance(std::chrono::seconds(seconds));
    fake().settings({{"clock", now()}});
  }
  std::uint64_t now() const { return common::unix_now(clock_); }

  std::size_t asked(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& p : paths()) n += p == path ? 1 : 0;
    return n;
  }

  template <class Read>
  auto with_state(Read read) {
    std::lock_guard lock(host_->state_mutex);
    return read(host_->state);
  }
  std::optional<std::string> state_word(std::string_view key) {
    return with_state([key](HostState& s) -> std::optional<std::string> {
      auto t = state_text(s.object, key);
      return t ? std::optional<std::string>(*t) : std::nullopt;
    });
  }

  // Signed in and connected through the backend's connection, as the rounds bring it about.
  void connected() {
    sign_in();
    with_state([](HostState& s) {
      s.desired_connected = true;
      return 0;
    });
    round();  // reconnect due at once: provisions and starts
    ASSERT_TRUE(model_->connected());
    round();  // the status says connected
    ASSERT_EQ(with_state([](HostState& s) { return s.phase; }), HostPhase::kConnected);
  }

  void backend_down() {
    for (const char* route :
         {"GET /client/account", "GET /client/devices", "GET /client/sites", "POST /client/device",
          "POST /client/connection", "POST /client/renew"}) {
      fake().fault({{"route", route}, {"drop", true}, {"times", -1}});
    }
  }

  std::shared_ptr<testing::ModelService> model_ = std::make_shared<testing::ModelService>();
  UpkeepHooks upkeep_;
};

TEST_F(UpkeepWithBackend, TheCatalogueIsAskedEverySixHoursEvenAfterAFailure) {
  sign_in();
  fake().fault({{"route", "GET /client/sites"}, {"drop", true}});
  round();
  EXPECT_EQ(asked("/client/sites"), 1u);
  EXPECT_EQ(with_state([](HostState& s) { return s.preferences.site_preferences.fetched_at; }), 0u);
  advance(21599);
  round();
  EXPECT_EQ(asked("/client/sites"), 1u);
  advance(1);
  round();
  EXPECT_EQ(asked("/client/sites"), 2u);
  const std::uint64_t first = now();
  EXPECT_EQ(with_state([](HostState& s) { return s.preferences.site_preferences.fetched_at; }),
            first);
  // The same revision again is taken over and saved again.
  advance(21600);
  round();
  EXPECT_EQ(asked("/client/sites"), 3u);
  EXPECT_EQ(with_state([](HostState& s) { return s.preferences.site_preferences; }).fetched_at,
            now());
  EXPECT_NE(read("preferences.json").find("\"fetchedAt\":" + std::to_string(now())),
            std::string::npos);
}

TEST_F(UpkeepWithBackend, TheAccountIsCheckedEveryMinuteAndAnUnreachableBackendIsNotShown) {
  sign_in();
  round();
  EXPECT_EQ(asked("/client/account"), 1u);
  advance(59);
  round();
  EXPECT_EQ(asked("/client/account"), 1u);
  advance(1);
  round();
  EXPECT_EQ(asked("/client/account"), 2u);

  fake().fault({{"route", "GET /client/account"}, {"drop", true}});
  advance(60);
  round();
  EXPECT_EQ(asked("/client/account"), 3u);
  EXPECT_EQ(state_word("error"), std::nullopt);
  EXPECT_EQ(state_word("access"), "active");
  EXPECT_EQ(with_state([](HostState& s) { return s.maintenance.account_checked_at; }), now());

  // A word other than "unavailable" is shown.
  fake().fault(
      {{"route", "GET /client/account"}, {"status", 403}, {"body", R"({"reason":"suspended"})"}});
  advance(60);
  round();
  EXPECT_EQ(state_word("error"), "suspended");
}

TEST_F(UpkeepWithBackend, WhileTheBackendIsDownReconnectsBackOffAndTheyRecoverWithoutARestart) {
  sign_in();
  with_state([](HostState& s) {
    s.desired_connected = true;
    s.phase = HostPhase::kConnected;  // the tunnel was up and has dropped
    return 0;
  });
  backend_down();
  const std::uint64_t start = now();
  std::vector<std::uint64_t> attempts;
  std::uint64_t armed = 0;
  for (std::uint64_t second = 0; second <= 190; ++second) {
    round();
    const std::uint64_t at = with_state([](HostState& s) { return s.maintenance.reconnect_at; });
    if (at != armed) {
      attempts.push_back(now() - start);
      armed = at;
    }
    advance(1);
  }
  // The drop arms the first delay; each failed attempt waits twice as long, at most a minute.
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{0, 2, 6, 14, 30, 62, 122, 182}));
  EXPECT_EQ(state_word("error"), "unavailable");
  EXPECT_FALSE(model_->connected());
  // The account is asked once a minute, the catalogue once.
  EXPECT_EQ(asked("/client/account"), 4u);
  EXPECT_EQ(asked("/client/sites"), 1u);

  // The backend is back: the next due attempt connects, and a connection resets the back-off.
  fake().clear_faults();
  for (int second = 0; second <= 60 && !model_->connected(); ++second) {
    advance(1);
    round();
  }
  ASSERT_TRUE(model_->connected()) << state_word("error").value_or("-");
  round();
  with_state([](HostState& s) {
    EXPECT_EQ(s.phase, HostPhase::kConnected);
    EXPECT_EQ(s.maintenance.reconnect_at, 0u);
    EXPECT_EQ(s.maintenance.reconnect_backoff, 2u);
    EXPECT_TRUE(s.object.at("error").is_null());
    return 0;
  });
}

TEST_F(UpkeepWithBackend, AccountWorkWhileConnectedNeverDropsTheTunnel) {
  connected();
  const std::uint64_t first_lease = identity()->profile->lease_expires_at;
  // Five minutes of rounds, with the backend away for two of them.
  for (int second = 0; second < 300; second += 2) {
    if (second == 100) backend_down();
    if (second == 220) fake().clear_faults();
    advance(2);
    round();
    ASSERT_TRUE(model_->connected()) << "at " << second;
    ASSERT_EQ(with_state([](HostState& s) { return s.phase; }), HostPhase::kConnected)
        << "at " << second;
  }
  EXPECT_EQ(model_->count(CommandVariant::kStop), 0u);
  EXPECT_EQ(model_->count(CommandVariant::kDisconnectProtected), 0u);
  EXPECT_EQ(model_->count(CommandVariant::kStart), 1u);
  EXPECT_GE(asked("/client/account"), 4u);
  // The lease was renewed: the stored profile is the fake's latest.
  EXPECT_GT(identity()->profile->lease_expires_at, first_lease);
  EXPECT_EQ(state_word("error"), std::nullopt);
}

TEST_F(UpkeepWithBackend, APendingRenewalChangesNothing) {
  connected();
  const auto before = identity()->profile;
  fake().settings({{"pending", -1}});
  advance(60);
  round();
  EXPECT_EQ(identity()->profile, before);
  EXPECT_EQ(state_word("error"), std::nullopt);
  EXPECT_TRUE(model_->connected());
}

TEST_F(UpkeepWithBackend, RenewalsThatLoseAccessDropTheTunnelTheLeaseAndTheWish) {
  struct Case {
    std::string word;
    int status;
    HostPhase phase;
  };
  const Case cases[] = {
      {"suspended", 403, HostPhase::kAccess},         {"expired", 403, HostPhase::kAccess},
      {"forbidden", 403, HostPhase::kAccess},         {"not_found", 404, HostPhase::kDisconnected},
      {"signInRequired", 403, HostPhase::kSignedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    fake().reset();
    fake().settings({{"clock", now()}});
    make_fresh_host();
    connected();
    for (const char* route : {"POST /client/connection", "POST /client/renew"}) {
      fake().fault({{"route", route},
                    {"status", c.status},
                    {"body", R"({"reason":")" + c.word + R"("})"},
                    {"times", -1}});
    }
    const std::uint64_t generation = host_->generation.load();
    advance(60);
    round();
    EXPECT_FALSE(model_->connected());
    EXPECT_GT(host_->generation.load(), generation);
    with_state([&c](HostState& s) {
      EXPECT_EQ(s.phase, c.phase);
      EXPECT_EQ(state_text(s.object, "error"), c.word);
      EXPECT_FALSE(s.desired_connected);
      EXPECT_EQ(s.preferences.desired_connected, false);
      return 0;
    });
    if (c.word != "signInRequired") {
      ASSERT_TRUE(identity().has_value());
      EXPECT_FALSE(identity()->profile.has_value());
    }
  }
}

TEST_F(UpkeepWithBackend, ARevokedDeviceIsShownAndItsMaterialDropped) {
  connected();
  fake().device_status(common::format_uuid(identity()->id), "revoked");
  advance(60);
  round();
  EXPECT_FALSE(model_->connected());
  EXPECT_EQ(state_word("error"), "device_revoked");
  EXPECT_EQ(with_state([](HostState& s) { return s.phase; }), HostPhase::kDisconnected);
  EXPECT_FALSE(identity()->profile.has_value());
}

}  // namespace
}  // namespace ovrim::host

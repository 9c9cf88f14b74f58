// Automatic updates: when an install may go ahead, the counted failures and their retry delays,
// the installation of an update the service prepared before this process started, and the
// installation of the user's update once it is ready.

#include "host/upkeep/auto_update.hpp"

#include <gtest/gtest.h>

#include "host/upkeep/testing/upkeep_fixture.hpp"

namespace ovrim::host::testing {
namespace {

using common::json::Value;
using pipe::CommandVariant;

// Both bounds are tried on either side. An idle time of 900 passes and 899 fails, so the idle
// limit itself is not enough, while 524288 bytes pass and 524289 fail, so the traffic limit is
// still allowed. A missing idle time counts as not idle.
TEST(ShouldInstallNow, IdleUndisturbedAndQuietComputersInstall) {
  struct Case {
    std::string_view phase;
    std::optional<std::uint64_t> idle;
    bool ui_visible;
    std::uint64_t bytes;
    bool valid;
    std::optional<std::string_view> attempted;
    bool install;
  };
  // The signed-out and disconnected rows install without a valid traffic window, so traffic
  // matters there not at all. A connected tunnel needs a valid window: 0 bytes with an invalid one
  // is refused. The connecting and access rows are refused although they are idle and quiet.
  const Case cases[] = {
      {"signedOut", 1000, false, 0, false, std::nullopt, true},
      {"disconnected", 900, false, 0, false, std::nullopt, true},
      {"disconnected", 899, false, 0, false, std::nullopt, false},
      {"disconnected", std::nullopt, false, 0, false, std::nullopt, false},
      {"signedOut", 1000, true, 0, false, std::nullopt, false},
      {"disconnected", 1000, false, 0, false, "0.4.6", false},
      {"disconnected", 1000, false, 0, false, "0.4.7", true},
      {"connected", 1000, false, 524288, true, std::nullopt, true},
      {"connected", 1000, false, 524289, true, std::nullopt, false},
      {"connected", 1000, false, 500000, true, std::nullopt, true},
      {"connected", 1000, false, 600000, true, std::nullopt, false},
      {"connected", 1000, false, 0, false, std::nullopt, false},
      {"connecting", 1000, false, 0, true, std::nullopt, false},
      {"access", 1000, false, 0, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.phase << " idle " << c.idle.value_or(0) << " ui "
                                      << c.ui_visible << " bytes " << c.bytes);
    // The offered version is 0.4.6 in each row. An attempted 0.4.6 blocks the install and an
    // attempted 0.4.7 does not, so the rule is equality and not order.
    EXPECT_EQ(
        should_install_now({c.phase, c.idle, c.ui_visible, c.bytes, c.valid, "0.4.6", c.attempted}),
        c.install);
  }
  // An empty version is refused even though the phase, the idle time and the window would allow
  // the install.
  EXPECT_FALSE(should_install_now({"disconnected", 1000, false, 0, false, "", std::nullopt}));
}

// Each test starts from a state in which an offer could be prepared, then changes the condition it
// is about and drives the host with step(). Answers are queued on the service before the step that
// uses them.
class AutoUpdateTest : public UpkeepTest {
 protected:
  void SetUp() override {
    UpkeepTest::SetUp();
    hooks_ = complete_upkeep_hooks(upkeep_hooks());
    with_state([](HostState& s) {
      set_state(s.object, "helperInstalled", Value::make_bool(true));
      set_state(s.object, "availableUpdate", parse(R"({"version":"0.4.6"})"));
      // The same payload and signature are expected again in the prepare command and in the staged
      // file.
      s.maintenance.kept_offer = pipe::SignedUpdate{"cGF5bG9hZA==", "good"};
      return 0;
    });
  }
  // Writes the progress straight into the host's state, as if the service had reported it earlier.
  // The error member is null unless a word is given.
  void progress(std::string_view phase, std::string_view version = "0.4.6",
                std::optional<std::string_view> error = std::nullopt) {
    with_state([&](HostState& s) {
      common::json::Object members;
      auto add = [&](std::string_view k, Value v) {
        members.push_back({common::WipingString(k.data(), k.size()), std::move(v)});
      };
      add("error", error ? text_value(*error) : Value());
      add("percent", Value::make_unsigned(0));
      add("phase", text_value(phase));
      add("version", text_value(version));
      set_state(s.object, "updateProgress", Value::make_object(std::move(members)));
      return 0;
    });
  }
  void step() { run(auto_update(*host_, hooks_)); }
  // The phase given here is that of the update; the tunnel's phase in the reply stays
  // "disconnected".
  static pipe::Reply prepared(std::string_view phase, std::string_view version = "0.4.6") {
    auto reply = at_version(service_reply("disconnected"));
    reply.update_progress = pipe::Progress{std::string(phase), std::string(version), 100, {}};
    return reply;
  }
};

// The first step turns the failed progress into attempt 1 and arms 120 seconds. The second step
// sees the same state at the same time and must not count it again.
TEST_F(AutoUpdateTest, EachFailureIsCountedOnceAndDelaysTheNextPrepare) {
  progress("failed");
  step();
  EXPECT_EQ(with_state([](HostState& s) { return s.maintenance.auto_update_attempts; }), 1u);
  EXPECT_TRUE(service_->sent().empty());  // the first delay is still running
  step();
  EXPECT_EQ(with_state([](HostState& s) { return s.maintenance.auto_update_attempts; }), 1u);

  std::vector<std::uint64_t> delays;
  for (int attempt = 0; attempt < 6; ++attempt) {
    // The wait is read from the armed time, not taken from the table, so the list at the end holds
    // what auto_update really set.
    const std::uint64_t wait =
        with_state([](HostState& s) { return s.maintenance.next_auto_update_at; }) - now();
    delays.push_back(wait);
    // One second before the armed time nothing may be sent. The next second makes the prepare due,
    // so the armed time itself counts as due.
    clock_.advance(std::chrono::seconds(wait) - std::chrono::seconds(1));
    step();
    EXPECT_EQ(sent_count(CommandVariant::kPrepareUpdate), static_cast<std::size_t>(attempt));
    clock_.advance(std::chrono::seconds(1));
    // The service refuses the offer: one more failed attempt.
    auto refused = at_version(service_reply(""));
    refused.error = "updateInvalid";
    service_->answer(refused);
    step();
    EXPECT_EQ(sent_count(CommandVariant::kPrepareUpdate), static_cast<std::size_t>(attempt + 1));
  }
  // The first delay comes from the failed progress and the next five from refusals. Attempt 6 is
  // past the end of the five-entry table and keeps its last value, 3600.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{120, 300, 900, 1800, 3600, 3600}));
}

TEST_F(AutoUpdateTest, APreparedOfferIsStagedAndItsProgressKept) {
  service_->answer(prepared("downloading"));
  step();
  EXPECT_EQ(sent_count(CommandVariant::kPrepareUpdate), 1u);
  const auto sent = service_->sent_commands();
  EXPECT_EQ(std::get<pipe::PrepareUpdate>(sent.back().value).update.signature, "good");
  // The offer is also kept on disk, where install_prepared_update can find it if the service has
  // lost its own copy.
  EXPECT_EQ(read("staged-update.json"), R"({"payload":"cGF5bG9hZA==","signature":"good"})");
  with_state([](HostState& s) {
    EXPECT_TRUE(json_equal(s.object.at("updateProgress"),
                           parse(R"({"error":null,"percent":100,"phase":"downloading",)"
                                 R"("version":"0.4.6"})")));
    return 0;
  });
  // While the service works on it, nothing more is sent.
  progress("downloading");
  step();
  progress("verifying");
  step();
  EXPECT_EQ(service_->sent().size(), 1u);
}

// The conditions are lifted one by one: first the idle time is too short, then the window is
// visible, and at last nothing stands in the way.
TEST_F(AutoUpdateTest, AReadyUpdateIsInstalledOnlyOnAnIdleUndisturbedComputer) {
  progress("ready");
  with_state([](HostState& s) {
    s.phase = HostPhase::kSignedOut;
    // Starting from 3 shows that a ready update clears the failure count even while the install
    // itself is still held back.
    s.maintenance.auto_update_attempts = 3;
    return 0;
  });
  {
    std::lock_guard lock(seam_mutex_);
    idle_ = 899;
  }
  step();
  EXPECT_TRUE(service_->sent().empty());
  EXPECT_EQ(with_state([](HostState& s) { return s.maintenance.auto_update_attempts; }), 0u);
  {
    std::lock_guard lock(seam_mutex_);
    idle_ = 1000;
  }
  with_state([](HostState& s) {
    s.ui_visible = true;
    return 0;
  });
  step();
  EXPECT_TRUE(service_->sent().empty());
  with_state([](HostState& s) {
    s.ui_visible = false;
    return 0;
  });

  // Two answers are needed because a ready update is handed over once more before it is installed:
  // the first answers the prepare, the second the install.
  service_->answer(prepared("ready"));
  service_->answer(at_version(service_reply("disconnected")));
  step();
  EXPECT_EQ(service_->sent(), (std::vector<CommandVariant>{CommandVariant::kPrepareUpdate,
                                                           CommandVariant::kInstallUpdate}));
  with_state([](HostState& s) {
    EXPECT_EQ(s.phase, HostPhase::kRestarting);
    // The version is recorded in memory and on disk, which keeps automatic rounds from trying the
    // same version again.
    EXPECT_EQ(s.preferences.auto_update_attempted_version, "0.4.6");
    return 0;
  });
  EXPECT_NE(read("preferences.json").find("\"autoUpdateAttemptedVersion\":\"0.4.6\""),
            std::string::npos);
}

TEST_F(AutoUpdateTest, AConnectedTunnelMovingMuchTrafficHoldsTheInstallBack) {
  progress("ready");
  {
    std::lock_guard lock(seam_mutex_);
    idle_ = 1000;
  }
  with_state([](HostState& s) {
    s.phase = HostPhase::kConnected;
    // Without a valid window a connected host is refused whatever the byte count, and the test
    // would then say nothing about traffic.
    s.maintenance.traffic_window_valid = true;
    s.maintenance.traffic_window_bytes = 600000;
    return 0;
  });
  step();
  EXPECT_TRUE(service_->sent().empty());
  with_state([](HostState& s) {
    // 500000 is below the limit of 524288 and 600000 was above it; nothing else in the state
    // changes between the two steps.
    s.maintenance.traffic_window_bytes = 500000;
    return 0;
  });
  service_->answer(prepared("ready"));
  service_->answer(at_version(service_reply("connected")));
  step();
  EXPECT_EQ(sent_count(CommandVariant::kInstallUpdate), 1u);
}

// The first step has no progress and would prepare; the second has a ready update and would
// install. The long idle time rules out idleness as the reason for the silence.
TEST_F(AutoUpdateTest, AnOfferAlreadyAttemptedIsNeitherPreparedNorInstalled) {
  with_state([](HostState& s) {
    s.preferences.auto_update_attempted_version = "0.4.6";
    return 0;
  });
  {
    std::lock_guard lock(seam_mutex_);
    idle_ = 5000;
  }
  step();
  progress("ready");
  step();
  EXPECT_TRUE(service_->sent().empty());
}

// Each step meets one obstacle: no helper, a host that is updating, then no kept offer. The
// earlier obstacle is removed before the next is set, so none hides another.
TEST_F(AutoUpdateTest, NothingHappensWithoutTheHelperOrWhileTheHostIsBusyUpdating) {
  with_state([](HostState& s) {
    set_state(s.object, "helperInstalled", Value::make_bool(false));
    return 0;
  });
  step();
  with_state([](HostState& s) {
    set_state(s.object, "helperInstalled", Value::make_bool(true));
    s.phase = HostPhase::kUpdating;
    return 0;
  });
  step();
  with_state([](HostState& s) {
    s.phase = HostPhase::kDisconnected;
    s.maintenance.kept_offer.reset();
    return 0;
  });
  step();
  EXPECT_TRUE(service_->sent().empty());
}

TEST_F(AutoUpdateTest, AnUpdatePreparedBeforeStartIsInstalledOnlyWhenNewer) {
  EXPECT_FALSE(run(install_prepared_update(*host_, hooks_, "0.4.4")));
  // An equal version is not newer. 0.4.10 below is, although it sorts before 0.4.5 as text, so the
  // parts must be compared as numbers.
  EXPECT_FALSE(run(install_prepared_update(*host_, hooks_, "0.4.5")));
  EXPECT_TRUE(service_->sent().empty());

  service_->answer(at_version(service_reply("disconnected")));
  EXPECT_TRUE(run(install_prepared_update(*host_, hooks_, "0.4.10")));
  EXPECT_EQ(service_->sent(), std::vector<CommandVariant>{CommandVariant::kInstallUpdate});
  with_state([](HostState& s) {
    EXPECT_EQ(s.phase, HostPhase::kRestarting);
    EXPECT_EQ(s.preferences.auto_update_attempted_version, "0.4.10");
    return 0;
  });
}

TEST_F(AutoUpdateTest, AServiceThatLostThePreparedOfferGetsTheStagedOneAgain) {
  auto denied = at_version(service_reply(""));
  denied.error = "permissionDenied";
  with_state([](HostState& s) {
    // An older attempted version is set first, so that putting it back can be told apart from
    // merely clearing the field.
    s.preferences.auto_update_attempted_version = "0.4.2";
    return 0;
  });
  // Nothing staged: the attempted version is put back and the round goes on.
  service_->answer(denied);
  EXPECT_FALSE(run(install_prepared_update(*host_, hooks_, "0.4.6")));
  EXPECT_EQ(with_state([](HostState& s) { return s.preferences.auto_update_attempted_version; }),
            "0.4.2");
  EXPECT_NE(read("preferences.json").find("\"autoUpdateAttemptedVersion\":\"0.4.2\""),
            std::string::npos);

  // A staged offer that verifies for that version is prepared and installed again.
  write("staged-update.json", R"({"payload":"cGF5bG9hZA==","signature":"good"})");
  // The answers are used in order: the install is denied, the staged offer is prepared, and the
  // second install succeeds.
  service_->answer(denied);
  service_->answer(prepared("ready"));
  service_->answer(at_version(service_reply("disconnected")));
  EXPECT_TRUE(run(install_prepared_update(*host_, hooks_, "0.4.6")));
  const auto sent = service_->sent();
  // The first part of the test already sent an install, so just the last three commands are
  // compared.
  EXPECT_EQ(
      std::vector<CommandVariant>(sent.end() - 3, sent.end()),
      (std::vector<CommandVariant>{CommandVariant::kInstallUpdate, CommandVariant::kPrepareUpdate,
                                   CommandVariant::kInstallUpdate}));
  EXPECT_EQ(with_state([](HostState& s) { return s.phase; }), HostPhase::kRestarting);

  // An offer that does not verify is not handed over.
  write("staged-update.json", R"({"payload":"cGF5bG9hZA==","signature":"forged"})");
  // The successful install left the host restarting with 0.4.6 recorded; both are undone before
  // the next attempt.
  with_state([](HostState& s) {
    s.phase = HostPhase::kDisconnected;
    s.preferences.auto_update_attempted_version.reset();
    return 0;
  });
  service_->answer(denied);
  EXPECT_FALSE(run(install_prepared_update(*host_, hooks_, "0.4.6")));
  // The one prepare counted here is from the part before, so the forged offer was not sent.
  EXPECT_EQ(sent_count(CommandVariant::kPrepareUpdate), 1u);
}

TEST_F(AutoUpdateTest, TheUsersUpdateIsInstalledOnceReady) {
  struct Case {
    // A failure can come in two ways: no reply at all, or a reply that carries an error word.
    common::Result<pipe::Reply> reply;
    HostPhase phase;
    std::optional<std::string> error;
  };
  auto refused = at_version(service_reply(""));
  refused.error = "updateFailed";
  // An unavailable service leaves the host updating with no error shown, so the install can be
  // tried again later. A timeout or a refusal ends the update and shows its word.
  const Case cases[] = {
      {common::make_error("serviceUnavailable"), HostPhase::kUpdating, std::nullopt},
      {common::make_error("timeout"), HostPhase::kDisconnected, "timeout"},
      {at_version(service_reply("disconnected")), HostPhase::kRestarting, std::nullopt},
      {refused, HostPhase::kDisconnected, "updateFailed"},
  };
  for (const auto& c : cases) {
    // The case before may have left another phase and an error word behind, so both are reset each
    // time.
    with_state([](HostState& s) {
      s.phase = HostPhase::kUpdating;
      set_state_null(s.object, "error");
      return 0;
    });
    service_->answer(c.reply);
    run(install_when_ready(*host_));
    with_state([&c](HostState& s) {
      EXPECT_EQ(s.phase, c.phase);
      auto error = state_text(s.object, "error");
      EXPECT_EQ(error ? std::optional<std::string>(*error) : std::nullopt, c.error);
      return 0;
    });
  }
}

}  // namespace
}  // namespace ovrim::host::testing

// The update check against the fake backend's update feed, and the commands that reach the
// backend: setup, update, sign-in with a session and device revocation.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "account/api_request.hpp"
#include "host/backend/provisioning.hpp"
#include "host/backend/testing/backend_host_fixture.hpp"
#include "host/commands/host_commands.hpp"
#include "host/commands/testing/command_fixture.hpp"
#include "host/core/snapshot.hpp"
#include "host/marker_files.hpp"
#include "platform/testing/temp_folder.hpp"
#include "updater/testing/offer_signer.hpp"

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;
using common::json::Value;
using testing::BackendHostTest;
using testing::CommandFixture;
using testing::service_reply;

constexpr std::string_view kFeedHost = "updates.ovrimvpn.com";
// The fake's name for the feed request, method and path together, used to aim a fault at it alone.
constexpr std::string_view kFeedRoute = "GET /releases/ovrimvpn/updates/stable/windows.json";
// Expected times are written as offsets from this start of the fake clock.
constexpr std::uint64_t kNow = testing::kFakeClock;

// Made at the first call and kept until the process ends. The fixture's verifier holds its public
// key, so offers must come from this one signer to be accepted.
const updater::testing::OfferSigner& signer() {
  static const auto* signer = new updater::testing::OfferSigner();
  return *signer;
}

// The manifest fields take JSON fragments, which is why the strings carry their own quotes. The
// default minimum lies below 0.4.5, which the tests treat as the running version, so such an offer
// is not a required update.
pipe::SignedUpdate signed_offer(std::string_view version, std::string_view minimum = "0.4.0",
                                const updater::testing::OfferSigner& by = signer()) {
  updater::testing::ManifestFields m;
  m.version = "\"" + std::string(version) + "\"";
  m.minimum_version = "\"" + std::string(minimum) + "\"";
  m.url = "\"https://" + std::string(kFeedHost) + "/releases/ovrimvpn/updates/OvrimVPN-" +
          std::string(version) + "-setup.exe\"";
  return by.offer(m.json());
}

// The same text serves as the feed's body and as the expected content of the staged file.
std::string document(const pipe::SignedUpdate& offer) {
  common::SecretBytes bytes;
  serialize_signed_update(offer, bytes);
  return std::string(common::as_text(bytes));
}

// States are compared as JSON text, so a string keeps its quotes and a null reads as null.
std::string text_of(const Value& value) {
  std::string out;
  common::json::StringWriter w(out);
  common::json::write_value(w, value);
  return out;
}

class UpdateCommandsTest : public CommandFixture<BackendHostTest> {
 protected:
  void SetUp() override {
    const auto options = fake().options();
    feed_.url = "https://" + std::string(kFeedHost) + std::string(kUpdateFeedPath);
    // Keeps a proxy configured on the machine from taking requests meant for the local fake.
    feed_.client.proxy = platform::http::ProxyMode::kNone;
    feed_.client.trust_anchor_file = options.test_trust_anchor_file;
    feed_.client.connect_to.push_back(
        {std::string(kFeedHost), 443, "127.0.0.1", options.test_connect_to.front().address_port});
    feed_.verifier = std::make_shared<updater::OfferVerifier>(
        updater::OfferTrust{signer().public_key_text(), std::string(kFeedHost)});
    // Runs last, so the base setup finds the feed already filled in.
    CommandFixture<BackendHostTest>::SetUp();
  }

  // The backend shares the fixture's clock, which lets tests expect exact times.
  account::BackendOptions backend_options() override {
    auto options = fake().options();
    options.clock = &clock_;
    return options;
  }

  // Takes raw text, so a test can serve a body that is not a valid offer.
  void publish(const std::string& text) { fake().settings({{"update_feed", text}}); }
  void publish(const pipe::SignedUpdate& offer) { publish(document(offer)); }

  // Calls the check without the command layer; the tests that go through command() also see the
  // error it leaves in the state.
  common::Status check() { return run(check_for_update(*host_, feed_)); }

  // A missing key reads as absent, which differs from a key holding null.
  std::string state_text_of(std::string_view key) {
    return with_state([&](HostState& s) {
      auto found = s.object.find(key);
      return found == s.object.end() ? std::string("absent") : text_of(found->second);
    });
  }
  // Returns a copy, so a later check does not change what a test has already taken.
  MaintenanceState schedule() {
    return with_state([](HostState& s) { return s.maintenance; });
  }
  void set(std::function<void(HostState&)> change) {
    with_state([&](HostState& s) {
      change(s);
      return 0;
    });
  }
};

TEST_F(UpdateCommandsTest, ANewerOfferIsPublishedWithItsNotesAndKept) {
  const auto offer = signed_offer("0.5.0");
  publish(offer);
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(state_text_of("availableUpdate"),
            R"({"version":"0.5.0","notes":{"en":"Fixes","ru":"Исправления"}})");
  EXPECT_EQ(state_text_of("remoteUpdateRequired"), "false");
  EXPECT_EQ(state_text_of("updateCheckedAt"), std::to_string(kNow));
  const auto kept = schedule();
  EXPECT_EQ(kept.kept_offer, std::optional<pipe::SignedUpdate>(offer));
  EXPECT_EQ(kept.update_check_failures, 0u);
  // A check that succeeds sets the next one 21600 s later, which is six hours.
  EXPECT_EQ(kept.next_update_check_at, kNow + 21600);

  // Without this flag the loop would pass even if the feed had never been requested.
  bool asked = false;
  for (const auto& entry : fake().log()) {
    if (entry["path"] != "/releases/ovrimvpn/updates/stable/windows.json") continue;
    asked = true;
    EXPECT_EQ(entry["host"], kFeedHost);
    bool no_cache = false;
    for (const auto& header : entry["headers"]) {
      if (header[0] == "Cache-Control" && header[1] == "no-cache") no_cache = true;
    }
    EXPECT_TRUE(no_cache);
  }
  EXPECT_TRUE(asked);
}

TEST_F(UpdateCommandsTest, VersionsCompareByNumberAndTheMinimumDecidesARequiredUpdate) {
  struct Case {
    std::string_view version, minimum;
    bool newer, required;
  };
  // Parts compare as numbers: 0.4.10 is newer than 0.4.5, though as text it would sort before it,
  // and 0.3.99 is older. An update is required only if it is newer and its minimum lies above the
  // running version, so 0.4.6 with minimum 0.4.6 is required and 0.5.0 with minimum 0.4.5 is not.
  for (const Case c : {Case{"0.4.10", "0.4.0", true, false}, Case{"0.4.6", "0.4.6", true, true},
                       Case{"0.5.0", "0.4.5", true, false}, Case{"1.0.0", "1.0.0", true, true},
                       Case{"0.4.5", "0.4.0", false, false}, Case{"0.4.4", "0.4.4", false, false},
                       Case{"0.3.99", "0.1.0", false, false}}) {
    publish(signed_offer(c.version, c.minimum));
    ASSERT_TRUE(check().ok()) << c.version;
    const std::string available = state_text_of("availableUpdate");
    if (c.newer) {
      // Position 0 makes this a prefix test, which leaves the notes out of the comparison.
      EXPECT_EQ(available.find("{\"version\":\"" + std::string(c.version) + "\""), 0u) << available;
    } else {
      EXPECT_EQ(available, "null") << c.version;
    }
    // Each row starts from the state the previous one left, so the 0.4.5 row after the required
    // 1.0.0 also shows that the flag is taken back.
    EXPECT_EQ(state_text_of("remoteUpdateRequired"), c.required ? "true" : "false") << c.version;
    EXPECT_EQ(schedule().kept_offer.has_value(), c.newer) << c.version;
  }
}

TEST_F(UpdateCommandsTest, NoNewerVersionWithdrawsTheOfferAndTheStagedFile) {
  publish(signed_offer("0.5.0"));
  ASSERT_TRUE(check().ok());
  // Staged by hand, because a check alone does not write this file; update_operation does after
  // the service accepts.
  save_staged_update(host_->backend().folder(), signed_offer("0.5.0"));
  ASSERT_TRUE(exists("staged-update.json"));
  set([](HostState& s) {
    set_state(s.object, "updateProgress", progress_value({"downloading", "0.5.0", 10, {}}));
  });
  // Equal to the running version, so the feed now holds nothing newer and the earlier offer must
  // go.
  publish(signed_offer("0.4.5"));
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(state_text_of("availableUpdate"), "null");
  EXPECT_FALSE(schedule().kept_offer);
  EXPECT_FALSE(exists("staged-update.json"));
  // Only a ready progress goes with the offer.
  EXPECT_NE(state_text_of("updateProgress"), "null");
  set([](HostState& s) {
    set_state(s.object, "updateProgress", progress_value({"ready", "0.5.0", 100, {}}));
  });
  // The offer is already gone by now, yet a ready progress is still cleared.
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(state_text_of("updateProgress"), "null");
}

TEST_F(UpdateCommandsTest, FailedChecksBackOffAndLeaveWhatWasPublished) {
  publish(signed_offer("0.5.0"));
  ASSERT_TRUE(check().ok());
  const std::string published = state_text_of("availableUpdate");
  const auto offer = schedule().kept_offer;
  // Moves the time away from the good check, so that updateCheckedAt staying at kNow can be told
  // from a new stamp.
  clock_.advance(std::chrono::seconds(100));
  const std::uint64_t now = kNow + 100;

  // Signs correctly but with a key the verifier does not hold, which gives updateInvalid and not
  // updateUnavailable.
  const updater::testing::OfferSigner stranger;
  struct Case {
    std::function<void()> arrange;
    std::string_view word;
    std::uint64_t delay;
  };
  // The delay follows the number of failures in a row and not their cause: 120, 300, 900, 1800 and
  // 3600 s, and the sixth failure stays at 3600. The rows therefore depend on their order. A fault
  // is used up by the check that meets it, while a published body stays until it is replaced.
  const std::vector<Case> cases = {
      {[] {
         fake().fault({{"route", kFeedRoute}, {"status", 500}});
       },
       "updateUnavailable", 120},
      {[] {
         fake().fault({{"route", kFeedRoute}, {"status", 304}});
       },
       "updateUnavailable", 300},
      {[] {
         fake().fault({{"route", kFeedRoute}, {"drop", true}});
       },
       "updateUnavailable", 900},
      {[&] { publish(signed_offer("0.5.1", "0.4.0", stranger)); }, "updateInvalid", 1800},
      {[] {
         fake().settings({{"update_feed", nullptr}});
       },
       "updateUnavailable", 3600},
      {[] {
         fake().fault({{"route", kFeedRoute}, {"status", 503}});
       },
       "updateUnavailable", 3600},
  };
  std::uint32_t failures = 0;
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(check().code(), c.word) << failures;
    ++failures;
    const auto now_schedule = schedule();
    EXPECT_EQ(now_schedule.update_check_failures, failures);
    EXPECT_EQ(now_schedule.next_update_check_at, now + c.delay) << failures;
    // A failed check withdraws nothing: the kept offer, the published version and the time of the
    // last good check stay as they were.
    EXPECT_EQ(now_schedule.kept_offer, offer);
    EXPECT_EQ(state_text_of("availableUpdate"), published);
    EXPECT_EQ(state_text_of("updateCheckedAt"), std::to_string(kNow));
  }
  // The feed was emptied by an earlier row, so it must be filled again. One good check then clears
  // all six failures and restores the six-hour interval.
  publish(signed_offer("0.5.0"));
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(schedule().update_check_failures, 0u);
  EXPECT_EQ(schedule().next_update_check_at, now + 21600);
}

TEST_F(UpdateCommandsTest, TheFeedIsReadUpToItsLimitAndStrictly) {
  const std::string text = document(signed_offer("0.5.0"));
  // Spaces after the document do not change its JSON, so only the size decides: exactly
  // kMaxFeedBytes passes and one byte more is refused.
  publish(text + std::string(kMaxFeedBytes - text.size(), ' '));
  EXPECT_TRUE(check().ok());
  publish(text + std::string(kMaxFeedBytes + 1 - text.size(), ' '));
  EXPECT_EQ(check().code(), "updateInvalid");
  // Cuts off the closing brace and adds an unknown member before closing again; the JSON is well
  // formed but still refused.
  publish(text.substr(0, text.size() - 1) + R"(,"channel":"stable"})");
  EXPECT_EQ(check().code(), "updateInvalid");
  // A second value after the document is refused as well, although trailing spaces were accepted.
  publish(text + "{}");
  EXPECT_EQ(check().code(), "updateInvalid");
  // The good check at the start left the count at 0, so the three refusals give 3.
  EXPECT_EQ(schedule().update_check_failures, 3u);
}

TEST_F(UpdateCommandsTest, TheSameVersionOfferedAgainKeepsTheAutomaticRetries) {
  publish(signed_offer("0.5.0"));
  ASSERT_TRUE(check().ok());
  set([](HostState& s) {
    // Values other than the defaults, so a reset by the next check would show. The same version
    // keeps all three, and 0.5.1 clears them.
    s.maintenance.auto_update_attempts = 3;
    s.maintenance.next_auto_update_at = 1'800'000'900;
    s.maintenance.auto_update_failure_counted = true;
  });
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(schedule().auto_update_attempts, 3u);
  EXPECT_EQ(schedule().next_auto_update_at, 1'800'000'900u);
  EXPECT_TRUE(schedule().auto_update_failure_counted);
  publish(signed_offer("0.5.1"));
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(schedule().auto_update_attempts, 0u);
  EXPECT_EQ(schedule().next_auto_update_at, 0u);
  EXPECT_FALSE(schedule().auto_update_failure_counted);
}

TEST_F(UpdateCommandsTest, CheckUpdatesIsTheCheck) {
  fake().fault({{"route", kFeedRoute}, {"status", 502}});
  EXPECT_EQ(command(R"({"operation":"checkUpdates"})").code(), "updateUnavailable");
  // The command returns the code and also leaves it in the state, here as JSON text with its
  // quotes.
  EXPECT_EQ(state_text_of("error"), R"("updateUnavailable")");
  publish(signed_offer("0.5.0"));
  EXPECT_TRUE(command(R"({"operation":"checkUpdates"})").ok());
  EXPECT_NE(state_text_of("availableUpdate"), "null");
}

class UpdateCommandTest : public UpdateCommandsTest {
 protected:
  void SetUp() override {
    UpdateCommandsTest::SetUp();
    // A fatal failure in the base setup returns only from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    set([](HostState& s) {
      // Without this flag update_operation would go straight to the download page. The wish to
      // connect and the two preferences get values so that the tests can see them copied or
      // cleared.
      set_state(s.object, "helperInstalled", Value::make_bool(true));
      s.desired_connected = true;
      s.preferences.update_result_seen = "0.4.4";
      s.preferences.auto_update_attempted_version = "0.4.9";
    });
  }
  // The number stays 0 even for ready, since ready_for looks only at the phase and the version.
  static pipe::Reply progress_reply(std::string_view phase, std::string_view version) {
    pipe::Reply reply = service_reply("disconnected");
    reply.update_progress = pipe::Progress{std::string(phase), std::string(version), 0, {}};
    return reply;
  }
  void expect_resets() {
    with_state([](HostState& s) {
      EXPECT_FALSE(s.preferences.update_result_seen);
      EXPECT_FALSE(s.preferences.auto_update_attempted_version);
      return 0;
    });
  }
};

TEST_F(UpdateCommandTest, AnOfferThatIsNotReadyLeavesTheServicePreparingIt) {
  const auto offer = signed_offer("0.5.0");
  publish(offer);
  // One answer is enough, because a service still downloading must not be sent the install
  // command.
  service_->answer(progress_reply("downloading", "0.5.0"));
  ASSERT_TRUE(command(R"({"operation":"update"})").ok());
  EXPECT_EQ(with_state([](HostState& s) { return s.phase; }), HostPhase::kUpdating);
  const auto sent = service_->sent_commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto* prepare = std::get_if<pipe::PrepareUpdate>(&sent[0].value);
  ASSERT_NE(prepare, nullptr);
  EXPECT_EQ(prepare->update, offer);
  EXPECT_EQ(read("staged-update.json"), document(offer));
  expect_resets();
}

TEST_F(UpdateCommandTest, AReadyOfferIsInstalledAndTheHostRestarts) {
  publish(signed_offer("0.5.0"));
  service_->answer(progress_reply("ready", "0.5.0"));
  // Answers are taken in the order they were queued: the first goes to prepare, this one to
  // install.
  service_->answer(service_reply("disconnected"));
  set([](HostState& s) { set_state_text(s.object, "error", "updateFailed"); });
  ASSERT_TRUE(command(R"({"operation":"update"})").ok());
  with_state([](HostState& s) {
    EXPECT_EQ(s.phase, HostPhase::kRestarting);
    // Copied from the wish to connect that the fixture sets, so the host can connect again after
    // the update.
    EXPECT_TRUE(s.preferences.resume_after_update);
    EXPECT_TRUE(s.object.at("error").is_null());
    return 0;
  });
  const auto sent = service_->sent();
  EXPECT_EQ(sent, (std::vector<pipe::CommandVariant>{pipe::CommandVariant::kPrepareUpdate,
                                                     pipe::CommandVariant::kInstallUpdate}));
  expect_resets();
}

TEST_F(UpdateCommandTest, TheInstallStepsAnswers) {
  // A progress for another version is not ready for this offer.
  publish(signed_offer("0.5.0"));
  service_->answer(progress_reply("ready", "0.4.9"));
  ASSERT_TRUE(command(R"({"operation":"update"})").ok());
  // Ready for 0.4.9 does not match the offer of 0.5.0, so only prepare was sent.
  EXPECT_EQ(service_->sent().size(), 1u);

  // The pipe broke as the installation began: the host waits in updating.
  service_->answer(progress_reply("ready", "0.5.0"));
  set([](HostState& s) { s.phase = HostPhase::kDisconnected; });
  // Only prepare has an answer queued, so install fails as unavailable. The phase was put back to
  // disconnected first, or the updating left by the previous step would satisfy the test.
  ASSERT_TRUE(command(R"({"operation":"update"})").ok());
  EXPECT_EQ(with_state([](HostState& s) { return s.phase; }), HostPhase::kUpdating);

  pipe::Reply refused = service_reply("disconnected");
  refused.error = "updateInvalid";
  service_->answer(progress_reply("ready", "0.5.0"));
  service_->answer(refused);
  // An error in the reply to install always becomes updateFailed, whatever word the service gave.
  EXPECT_EQ(command(R"({"operation":"update"})").code(), "updateFailed");

  service_->answer(refused);
  // The same reply given to prepare keeps its own word.
  EXPECT_EQ(command(R"({"operation":"update"})").code(), "updateInvalid");
  // The four runs sent 1, 2, 2 and 1 commands.
  EXPECT_EQ(service_->sent().size(), 6u);
}

TEST_F(UpdateCommandTest, WithoutARunningServiceTheDownloadPageOpens) {
  publish(signed_offer("0.5.0"));
  // No answer is queued, so prepare finds the service unavailable and update_operation opens the
  // page in the stored language.
  ASSERT_TRUE(command(R"({"operation":"update"})").ok());
  EXPECT_EQ(shell_.opens(),
            std::vector<std::string>{std::string(kWebsiteBaseUrl) + "/en/#download"});
  // The fallback still counts as a started operation that ended, so both requests must reach the
  // sink.
  bool started = false, finished = false;
  for (const auto& request : sink_->taken()) {
    started = started || std::holds_alternative<analytics::UpdateStarted>(request);
    finished = finished || std::holds_alternative<analytics::OperationFinished>(request);
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(finished);
  // Staging comes after the service accepts the offer, which did not happen here.
  EXPECT_FALSE(exists("staged-update.json"));
}

TEST_F(UpdateCommandTest, NothingNewerChangesOnlyTheTwoResets) {
  // The running version itself: the check succeeds but keeps no offer, so the service is never
  // asked.
  publish(signed_offer("0.4.5"));
  ASSERT_TRUE(command(R"({"operation":"update"})").ok());
  EXPECT_TRUE(service_->sent().empty());
  EXPECT_TRUE(shell_.opens().empty());
  EXPECT_EQ(with_state([](HostState& s) { return s.phase; }), HostPhase::kDisconnected);
  expect_resets();
  // Reads the file and not the state, to show that the reset was saved; an empty value is stored
  // as null.
  EXPECT_NE(read("preferences.json").find(R"("updateResultSeen":null)"), std::string::npos);
}

class AccountCommandsTest : public UpdateCommandsTest {};

TEST_F(AccountCommandsTest, SignInWithASessionOnlyReadsTheAccount) {
  sign_in();
  // Drops the requests made by signing in, so the first path seen belongs to the command.
  fake().clear_log();
  ASSERT_TRUE(command(R"({"operation":"signIn"})").ok());
  EXPECT_TRUE(shell_.opens().empty());
  const auto requested = paths();
  ASSERT_FALSE(requested.empty());
  EXPECT_EQ(requested.front(), "/client/account");
}

TEST_F(AccountCommandsTest, RevokingAnotherDeviceRefreshesTheListOnly) {
  sign_in();
  // Registers this host's own device, whose id the second half of the test revokes.
  auto provisioned = run(provision_connection(*host_));
  ASSERT_TRUE(provisioned.ok()) << provisioned.code();
  set([](HostState& s) {
    s.desired_connected = true;
    s.preferences.desired_connected = true;
  });
  // A second device of the same account, registered behind the host's back.
  const auto other = *common::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  const auto key = device_public_key("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  ASSERT_TRUE(key.ok());
  const std::string body = registration_body(other, *key);
  // Sent straight to the backend, so the host learns of the second device only through the
  // refreshed list.
  ASSERT_TRUE(account::api_request(host_->backend(), "POST", "/client/device", body, false).ok());
  const std::uint64_t generation = host_->generation.load();
  fake().clear_log();
  ASSERT_TRUE(
      command(R"({"operation":"revoke","deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e"})").ok());
  EXPECT_EQ(paths(), (std::vector<std::string>{"/client/revoke", "/client/devices"}));
  // Revoking another device is not an interruption: the generation and the wish to connect stay.
  // Revoking the host's own device below raises the one and clears the other, in memory and in the
  // preferences.
  EXPECT_EQ(host_->generation.load(), generation);
  EXPECT_TRUE(with_state([](HostState& s) { return s.desired_connected; }));

  const std::string own = common::format_uuid(identity()->id);
  ASSERT_TRUE(command(R"({"operation":"revoke","deviceID":")" + own + "\"}").ok());
  EXPECT_GT(host_->generation.load(), generation);
  with_state([](HostState& s) {
    EXPECT_FALSE(s.desired_connected);
    EXPECT_EQ(s.preferences.desired_connected, std::optional<bool>(false));
    return 0;
  });
  const auto requested = paths();
  ASSERT_GE(requested.size(), 2u);
  // Only the last two requests are fixed, which leaves room for others before them.
  EXPECT_EQ(requested[requested.size() - 2], "/client/revoke");
  EXPECT_EQ(requested.back(), "/client/devices");
}

TEST_F(AccountCommandsTest, QuitKeepsTheSessionAndSignOutEndsIt) {
  sign_in();
  set([](HostState& s) {
    s.desired_connected = true;
    s.preferences.desired_connected = true;
    s.preferences.pending_promo = "SPRING24";
  });
  ASSERT_TRUE(command(R"({"operation":"quit"})").ok());
  EXPECT_TRUE(account::has_session(host_->backend()));
  // Quit clears only the live wish to connect. The stored one stays true, unlike after the
  // sign-out below, which clears it along with the promo and the username.
  with_state([](HostState& s) {
    EXPECT_FALSE(s.desired_connected);
    EXPECT_EQ(s.preferences.desired_connected, std::optional<bool>(true));
    EXPECT_EQ(s.preferences.pending_promo, "SPRING24");
    return 0;
  });

  fake().clear_log();
  ASSERT_TRUE(command(R"({"operation":"signOut"})").ok());
  EXPECT_FALSE(account::has_session(host_->backend()));
  with_state([](HostState& s) {
    EXPECT_EQ(s.preferences.desired_connected, std::optional<bool>(false));
    EXPECT_EQ(s.preferences.pending_promo, "");
    EXPECT_TRUE(s.object.at("username").is_null());
    EXPECT_EQ(s.phase, HostPhase::kSignedOut);
    return 0;
  });
  bool revoked = false;
  // Searches the whole log, since signing out may send other requests too. It shows that the
  // session is ended at the backend and not only dropped locally.
  for (const auto& entry : fake().log()) revoked = revoked || entry["path"] == "/oidc/revoke";
  EXPECT_TRUE(revoked);
}

TEST_F(AccountCommandsTest, SwitchAccountSignsOutAndAsksForTheAccount) {
  sign_in();
  ASSERT_TRUE(command(R"({"operation":"switchAccount"})").ok());
  EXPECT_FALSE(account::has_session(host_->backend()));
  const auto opens = shell_.opens();
  ASSERT_EQ(opens.size(), 1u);
  // This OpenID Connect parameter makes the sign-in page ask which account to use, so a session
  // still open in the browser is not taken silently.
  EXPECT_NE(opens[0].find("&prompt=select_account"), std::string::npos) << opens[0];
  EXPECT_EQ(with_state([](HostState& s) { return s.phase; }), HostPhase::kSigningIn);
}

TEST_F(AccountCommandsTest, KillSwitchOnObtainsConnectionMaterialFirst) {
  sign_in();
  pipe::Reply status = service_reply("disconnected");
  // The reply has to announce session protection for the setting to be tried; each of the two
  // commands uses up one such status.
  status.supports_session_protection = true;
  service_->answer(status);
  fake().clear_log();
  ASSERT_TRUE(command(R"({"operation":"settings","killSwitch":true})").ok());
  // The order matters: the device is registered before its connection material is requested.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/client/device", "/client/connection"}));
  EXPECT_TRUE(with_state([](HostState& s) { return s.preferences.kill_switch; }));
  // Material at hand: nothing more is asked of the backend; protection is armed at the connect.
  service_->answer(status);
  fake().clear_log();
  ASSERT_TRUE(command(R"({"operation":"settings","killSwitch":true})").ok());
  EXPECT_TRUE(paths().empty());
  // Status is the only command sent in both runs, so changing the setting arms nothing at the
  // service.
  EXPECT_EQ(service_->sent(), (std::vector<pipe::CommandVariant>{pipe::CommandVariant::kStatus,
                                                                 pipe::CommandVariant::kStatus}));
}

class SetupCommandTest : public UpdateCommandsTest {
 protected:
  void SetUp() override {
    UpdateCommandsTest::SetUp();
    // Checked before anything else because the lines below need a host that was set up completely.
    if (HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "elevation is given only to root";
    shell_.folder = programs_.path();
    // With no fixed answer the protected-path test looks at the real file, which the case with
    // mode 0757 relies on.
    shell_.protected_answer.reset();
    program("exit 0");
    sign_in();
  }
  void program(std::string_view tail) {
    const fs::path path = programs_.path() / "tormane.exe";
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\necho \"$@\" > \"$0.args\"\n"
                                         << tail << "\n";
    ::chmod(path.c_str(), 0755);
    // Removing the old record means that empty arguments() always stand for a program not run
    // since it was last written.
    fs::remove(programs_.path() / "tormane.exe.args");
  }
  // Gives an empty string while the file does not exist, so tests can also use it to see whether
  // the program has started.
  std::string arguments() {
    std::ifstream in(programs_.path() / "tormane.exe.args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  platform::testing::TempFolder programs_{"ovrim-install-"};
};

TEST_F(SetupCommandTest, SetupInstallsOrRepairsAndThenWantsAConnection) {
  set([](HostState& s) { set_state_text(s.object, "setupState", "unreachable"); });
  ASSERT_TRUE(command(R"({"operation":"setup"})").ok());
  EXPECT_EQ(arguments(), "--repair\n");
  with_state([](HostState& s) {
    EXPECT_TRUE(s.desired_connected);
    EXPECT_EQ(s.preferences.desired_connected, std::optional<bool>(true));
    return 0;
  });
  // Written again to drop the first run's record, so the next arguments can come only from the
  // second run.
  program("exit 0");
  set([](HostState& s) { set_state_text(s.object, "setupState", "missing"); });
  ASSERT_TRUE(command(R"({"operation":"setup"})").ok());
  // Only unreachable asks for a repair; missing leads to an install.
  EXPECT_EQ(arguments(), "--install\n");
}

TEST_F(SetupCommandTest, AnInterruptionDuringSetupLeavesTheOutcomeToIt) {
  // The script writes its arguments first and then sleeps, which leaves about a second to
  // interrupt it while it is running.
  program("sleep 1");
  auto running = operate(R"({"operation":"setup"})");
  // Once the arguments exist, setup_operation has already noted the generation, so the increase
  // below falls between its two readings.
  ASSERT_TRUE(run_until([&] { return !arguments().empty(); }));
  // What an interrupting operation does when it is accepted.
  host_->generation.fetch_add(1);
  const auto result = finish(std::move(running));
  // The interrupted setup still succeeds, but it leaves both wishes to connect untouched for the
  // other operation to decide.
  EXPECT_TRUE(result.ok()) << result.code();
  EXPECT_FALSE(with_state([](HostState& s) { return s.preferences.desired_connected; }));
  EXPECT_FALSE(with_state([](HostState& s) { return s.desired_connected; }));
}

TEST_F(SetupCommandTest, SetupFailuresLeaveThePreferences) {
  program("exit 1");
  // The program did run, as its arguments show; its exit code 1 alone makes the setup fail.
  EXPECT_EQ(command(R"({"operation":"setup"})").code(), "setupFailed");
  EXPECT_EQ(arguments(), "--install\n");
  EXPECT_FALSE(with_state([](HostState& s) { return s.preferences.desired_connected; }));

  program("exit 0");
  ::chmod((programs_.path() / "tormane.exe").c_str(), 0757);
  // Mode 0757 lets other users write the program, so the path test refuses it and nothing is
  // started.
  EXPECT_EQ(command(R"({"operation":"setup"})").code(), "permissionDenied");
  EXPECT_EQ(arguments(), "");

  ::chmod((programs_.path() / "tormane.exe").c_str(), 0755);
  // The mode was restored first, so the access is the only obstacle left. The account read at the
  // start of setup brings in the expired access, and the operation ends before the program is
  // looked up.
  fake().settings({{"access", {{"42", "expired"}}}});
  EXPECT_EQ(command(R"({"operation":"setup"})").code(), "forbidden");
  EXPECT_EQ(arguments(), "");
  EXPECT_FALSE(with_state([](HostState& s) { return s.preferences.desired_connected; }));
}

}  // namespace
}  // namespace ovrim::host

// The connect flow and the account reads against the fake backend and a scripted service.

#include <gtest/gtest.h>

#include "account/api_request.hpp"
#include "host/backend/account_sync.hpp"
#include "host/backend/connect_flow.hpp"
#include "host/backend/provisioning.hpp"
#include "host/backend/site_lists.hpp"
#include "host/backend/testing/backend_host_fixture.hpp"
#include "pipe/command.hpp"

namespace ovrim::host {
namespace {

using nlohmann::json;
using pipe::CommandVariant;
using Sent = std::vector<CommandVariant>;

// By default the version is the one the host accepts; a test passes another to have the service
// refused.
pipe::Reply status_reply(bool protection_support, bool protection_active,
                         std::uint8_t version = 5) {
  pipe::Reply r = testing::service_reply("disconnected", protection_active);
  r.supports_session_protection = protection_support;
  r.routing_policy_version = version;
  return r;
}

pipe::Reply connecting_reply(std::optional<std::string> stage, bool protection = false) {
  pipe::Reply r = testing::service_reply("connecting", protection);
  r.connecting_stage = std::move(stage);
  r.active_transport = "wireguard";  // not connected yet: not shown
  return r;
}

// Drives connect against a service that gives the queued answers in order, one for each command. A
// test therefore queues them in the order the flow sends: status, then arm if the kill switch is
// on, then start.
class ConnectFlow : public testing::BackendHostTest {
 protected:
  std::vector<CommandVariant> sent() const { return service_->sent(); }
  void answer(pipe::Reply reply) { service_->answer(std::move(reply)); }
  // Reads the generation at the moment of the call, so the attempt begins as current. It holds no
  // in-flight places of its own, hence kNone.
  common::Status connect_now(bool user = true) {
    return run(connect(*host_, ConnectRequest{host_->generation.load(), user, OwnPlaces::kNone}));
  }
  void kill_switch(bool on) {
    std::lock_guard lock(host_->state_mutex);
    host_->state.preferences.kill_switch = on;
  }
  // When the last command is not a start, the test is marked as failed and an empty record is
  // returned, so the later expectations still run.
  pipe::Start last_start() {
    const auto commands = service_->sent_commands();
    if (commands.empty() || commands.back().variant() != CommandVariant::kStart) {
      ADD_FAILURE() << "no start sent last";
      return {};
    }
    return std::get<pipe::Start>(commands.back().value);
  }
  std::string state_text_of(std::string_view key) {
    std::lock_guard lock(host_->state_mutex);
    auto text = state_text(host_->state.object, key);
    return text ? std::string(*text) : std::string("<none>");
  }
};

TEST_F(ConnectFlow, PlainPathProvisionsAndSendsStartWithTheIssuedMaterial) {
  sign_in();
  {
    std::lock_guard lock(host_->state_mutex);
    host_->state.preferences.sites = {"example.com"};
  }
  // The first answer is for the status and the second for the start.
  answer(status_reply(true, false));
  answer(connecting_reply("handshake"));
  // Drops the requests made by the sign-in, so that paths() shows those of the attempt alone.
  fake().clear_log();
  auto outcome = connect_now();
  ASSERT_TRUE(outcome.ok()) << outcome.code();
  EXPECT_EQ(paths(), (std::vector<std::string>{"/client/device", "/client/connection"}));
  // The service supports protection, but with the kill switch off no arm command is sent.
  EXPECT_EQ(sent(), (Sent{CommandVariant::kStatus, CommandVariant::kStart}));
  const auto stored = identity();
  const pipe::Start start = last_start();
  EXPECT_EQ(start.profile.device_id, stored->id);
  EXPECT_EQ(start.profile.handshake_seed, testing::kFakeClock);
  EXPECT_EQ(start.private_key, stored->private_key);
  EXPECT_EQ(start.routing_policy_version, 5);
  EXPECT_EQ(start.protocol_mode, "auto");
  EXPECT_FALSE(start.vless);
  // The user's own site comes first and the recommended one is added to it.
  EXPECT_EQ(start.policy.sites, (std::vector<std::string>{"example.com", "ovrimvpn.com"}));
  // The members as the pipe record writes them: profile, privateKey, routingPolicyVersion,
  // policy, then protocolMode (vless left out).
  common::SecretBytes bytes;
  pipe::serialize_command(pipe::Command{start}, bytes);
  const std::string_view text = common::as_text(bytes);
  // Holds one more than the last match position, so that a key found at position 0 still passes: 0
  // + 1 is greater than 0. Each later key then has to be found further on in the text.
  std::size_t last = 0;
  for (std::string_view key :
       {R"("operation":"start")", R"("profile":)", R"("privateKey":)",
        R"("routingPolicyVersion":5)", R"("policy":)", R"("protocolMode":"auto")"}) {
    const auto at = text.find(key);
    ASSERT_NE(at, std::string_view::npos) << key;
    EXPECT_GT(at + 1, last) << key;
    last = at + 1;
  }
  EXPECT_EQ(text.find("vless"), std::string_view::npos);
  std::lock_guard lock(host_->state_mutex);
  EXPECT_EQ(host_->state.phase, HostPhase::kConnecting);
  EXPECT_TRUE(host_->state.desired_connected);
  EXPECT_TRUE(host_->state.service_session_active);
  EXPECT_FALSE(host_->state.service_connected);
  EXPECT_EQ(state_text(host_->state.object, "connectingStage"), "handshake");
  // The reply did name "wireguard", but a transport is shown only once connected.
  EXPECT_TRUE(host_->state.object.at("activeTransport").is_null());
  EXPECT_TRUE(host_->state.object.at("error").is_null());
}

TEST_F(ConnectFlow, KillSwitchWithUnexpiredStoredProfileAsksNoBackend) {
  sign_in();
  // Provisioned once beforehand, so that the vault holds a profile whose lease is still running.
  ASSERT_TRUE(run(provision_connection(*host_)).ok());
  kill_switch(true);
  answer(status_reply(true, false));
  answer(testing::service_reply("disconnected", true));  // armed
  answer(connecting_reply(std::nullopt, true));
  fake().clear_log();
  auto outcome = connect_now();
  ASSERT_TRUE(outcome.ok()) << outcome.code();
  // The stored material was enough, so neither the device nor the connection was asked for again.
  EXPECT_TRUE(paths().empty());
  // The arm command has to stand between the status and the start, so that protection is on before
  // the tunnel is.
  EXPECT_EQ(sent(), (Sent{CommandVariant::kStatus, CommandVariant::kArmProtection,
                          CommandVariant::kStart}));
}

TEST_F(ConnectFlow, ExpiredStoredLeaseIsRefreshedFromTheBackendBeforeUse) {
  sign_in();
  ASSERT_TRUE(run(provision_connection(*host_)).ok());
  // Kept from the first provisioning, to show later that the start carried a newer lease.
  const std::uint64_t old_lease = identity()->profile->lease_expires_at;
  // A day later the stored lease has ended.
  clock_.advance(std::chrono::seconds(86400));
  // The fake backend has its own clock and is moved by the same 86400 seconds, so that the lease
  // it issues lies ahead of the host's time.
  fake().settings({{"clock", testing::kFakeClock + 86400}});
  kill_switch(true);
  // Protection is supported but not active yet, which is what allows the flow to ask the backend.
  answer(status_reply(true, false));
  answer(testing::service_reply("disconnected", true));
  answer(connecting_reply(std::nullopt, true));
  fake().clear_log();
  auto outcome = connect_now();
  ASSERT_TRUE(outcome.ok()) << outcome.code();
  // The ended lease counts as nothing stored, so both provisioning requests are made.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/client/device", "/client/connection"}));
  EXPECT_GT(last_start().profile.lease_expires_at, old_lease);
  EXPECT_GT(last_start().profile.lease_expires_at, common::unix_now(clock_));
}

TEST_F(ConnectFlow, ProtectionAlreadyActiveWithNothingStoredFailsWithoutTheBackend) {
  sign_in();
  kill_switch(true);
  // Both flags are set: protection is supported and already active.
  answer(status_reply(true, true));
  fake().clear_log();
  EXPECT_EQ(connect_now().code(), "unavailable");
  EXPECT_TRUE(paths().empty());
  // The attempt ends after the status, so nothing was armed or started.
  EXPECT_EQ(sent(), Sent{CommandVariant::kStatus});
  std::lock_guard lock(host_->state_mutex);
  EXPECT_EQ(host_->state.phase, HostPhase::kConnecting);  // not put back here
}

TEST_F(ConnectFlow, UnreachableBackendFallsBackToTheStoredMaterial) {
  sign_in();
  ASSERT_TRUE(run(provision_connection(*host_)).ok());
  // Drops the connection on the first provisioning request; the fault has to last for both
  // attempts below.
  fake().fault({{"route", "POST /client/device"}, {"drop", true}, {"times", -1}});
  answer(status_reply(false, false));
  answer(connecting_reply(std::nullopt));
  auto outcome = connect_now();
  ASSERT_TRUE(outcome.ok()) << outcome.code();
  // The start carries this machine's stored identity although the backend gave no answer.
  EXPECT_EQ(last_start().profile.device_id, identity()->id);
  // With access known to be other than active, no fallback.
  {
    std::lock_guard lock(host_->state_mutex);
    set_state_text(host_->state.object, "access", "paused");
  }
  // No service answers are queued for this attempt: with the kill switch off the material comes
  // before the status, so the service is not reached.
  EXPECT_EQ(connect_now().code(), "unavailable");
}

TEST_F(ConnectFlow, ServiceAnswersThatEndTheAttempt) {
  sign_in();
  // Version 4 instead of 5 is the only thing wrong with this reply.
  answer(status_reply(true, false, 4));
  EXPECT_EQ(connect_now().code(), "updateRequired");
  EXPECT_EQ(sent(), Sent{CommandVariant::kStatus});  // no start
  // The kill switch needs session protection from the service.
  kill_switch(true);
  // The version fits here, so the missing protection support alone ends the attempt.
  answer(status_reply(false, false));
  EXPECT_EQ(connect_now().code(), "updateRequired");
  kill_switch(false);

  pipe::Reply refused = testing::service_reply("");
  // The command itself is delivered; the refusal sits in the reply's error, which the flow maps to
  // a host code.
  refused.error = "unauthorized";
  answer(status_reply(false, false));
  answer(refused);
  EXPECT_EQ(connect_now().code(), "signInRequired");

  {
    std::lock_guard lock(host_->state_mutex);
    set_state(host_->state.object, "updateRequired", common::json::Value::make_bool(true));
  }
  // The flag in the state ends the attempt before any command, so no answer had to be queued.
  EXPECT_EQ(connect_now().code(), "updateRequired");

  // An automatic attempt gives way to any other operation in flight.
  {
    std::lock_guard lock(host_->state_mutex);
    set_state_null(host_->state.object, "updateRequired");
  }
  // Stands for another operation. The attempt holds no place itself, so a count of 1 means that
  // somebody else is at work.
  host_->in_flight.fetch_add(1);
  // The same call by a user would not look at the count, only at the generation.
  EXPECT_EQ(connect_now(false).code(), "cancelled");
  host_->in_flight.fetch_sub(1);
}

TEST_F(ConnectFlow, SignedOutMeanwhileKeepsThePhaseButTakesTheReply) {
  sign_in();
  answer(status_reply(false, false));
  pipe::Reply connected = testing::service_reply("connected");
  connected.active_transport = "vless";
  answer(connected);
  // The user signs out while the attempt runs: the phase is set before the start reply arrives.
  auto phase_out = [this]() -> asio::awaitable<common::Status> {
    auto outcome =
        co_await connect(*host_, ConnectRequest{host_->generation.load(), true, OwnPlaces::kNone});
    co_return outcome;
  };
  // Runs when the start is sent, so the sign-out falls between the command and the handling of its
  // reply.
  service_->on_send = [this](const pipe::Command& c) {
    if (c.variant() == CommandVariant::kStart) set_phase(*host_, HostPhase::kSignedOut);
  };
  ASSERT_TRUE(run(phase_out()).ok());
  std::lock_guard lock(host_->state_mutex);
  // The phase stays signed out, while the transport and the connected flag below are still taken
  // from the reply.
  EXPECT_EQ(host_->state.phase, HostPhase::kSignedOut);
  EXPECT_EQ(state_text(host_->state.object, "activeTransport"), "vless");
  EXPECT_TRUE(host_->state.service_connected);
}

TEST_F(ConnectFlow, GenerationMovedDuringStartStopsTheSessionJustStarted) {
  sign_in();
  // Protection support decides how the session is stopped later, even though the kill switch is
  // off.
  answer(status_reply(true, false));
  answer(connecting_reply(std::nullopt));
  service_->on_send = [this](const pipe::Command& c) {
    // Moves the generation after the last check before the start, so only the check on the reply
    // can notice it.
    if (c.variant() == CommandVariant::kStart) host_->generation.fetch_add(1);
  };
  EXPECT_EQ(connect_now().code(), "cancelled");
  // Three commands but only two queued answers: the result of the stop is ignored by the flow.
  EXPECT_EQ(sent(), (Sent{CommandVariant::kStatus, CommandVariant::kStart,
                          CommandVariant::kDisconnectProtected}));
  std::lock_guard lock(host_->state_mutex);
  // The wish is set when a start reply is applied, and this attempt ended before that.
  EXPECT_FALSE(host_->state.desired_connected);
}

TEST_F(ConnectFlow, AutomaticAttemptGivesWayDuringProvisioningAUserAttemptDoesNot) {
  sign_in();
  // Makes provisioning wait once, which opens the gap for the other operation.
  fake().settings({{"pending", 1}});
  // Another operation arrives while the attempt waits for the pending reply.
  on_pause_ = [this] {
    host_->in_flight.fetch_add(1);
    // Raising the count is not enough by itself; the waiting attempt has to be woken to see it.
    host_->notifier.notify_all();
  };
  EXPECT_EQ(connect_now(false).code(), "cancelled");
  // The material comes before the status, so a cancelled provisioning leaves the service unasked.
  EXPECT_TRUE(sent().empty());
  host_->in_flight.store(0);
  // A user's attempt completes provisioning; only a moved generation stops it at its checks.
  fake().reset();
  // The reset dropped the earlier settings, so the clock and the pending reply are set again
  // before the new sign-in.
  fake().settings({{"clock", testing::kFakeClock}, {"pending", 1}});
  sign_in();
  answer(status_reply(false, false));
  answer(connecting_reply(std::nullopt));
  // on_pause_ is still in place, so the user's attempt meets the same interruption and goes on.
  ASSERT_TRUE(connect_now(true).ok());
  // The pause raised the count again during the second attempt.
  host_->in_flight.store(0);
  on_pause_ = nullptr;
}

// Checks what the account reads write into the host state and which commands they cause, starting
// from a session and protection chosen by each test.
class AccountReads : public testing::BackendHostTest {
 protected:
  void set_access_and_session(bool session_active, bool protection) {
    std::lock_guard lock(host_->state_mutex);
    host_->state.service_session_active = session_active;
    set_state(host_->state.object, "protectionActive", common::json::Value::make_bool(protection));
  }
  common::json::Value state_value(std::string_view key) {
    std::lock_guard lock(host_->state_mutex);
    auto it = host_->state.object.find(key);
    // An absent key gives a null value, so is_null() here does not tell absent from null.
    return it == host_->state.object.end() ? common::json::Value() : it->second;
  }
};

TEST_F(AccountReads, InactiveAccessBringsTheTunnelDownButAnArmedKillSwitchAloneDoesNot) {
  sign_in();
  // Active access with protection armed: nothing is taken down.
  set_access_and_session(false, true);
  auto active = run(fetch_account(*host_, host_->generation.load()));
  ASSERT_TRUE(active.ok()) << active.code();
  // No command at all, not even a status, because access is active.
  EXPECT_TRUE(service_->sent().empty());
  EXPECT_EQ(state_value("access").as_string(), "active");
  EXPECT_EQ(state_value("deviceLimit").as_unsigned(), 5u);
  EXPECT_TRUE(state_value("grantExpiresAt").is_null());
  EXPECT_EQ(host_->state.last_account_check, common::unix_now(clock_));

  // Paused while a session is up: the service is asked to stop and the phase follows.
  fake().settings({{"access", {{"42", "paused"}}}});
  set_access_and_session(true, false);
  set_phase(*host_, HostPhase::kConnected);
  // Taking the tunnel down first asks for the status and, seeing it connected, sends the stop;
  // these are the two answers.
  service_->answer(testing::service_reply("connected"));
  service_->answer(testing::service_reply("disconnected"));
  auto paused = run(fetch_account(*host_, host_->generation.load()));
  ASSERT_TRUE(paused.ok()) << paused.code();
  EXPECT_EQ(service_->sent(), (Sent{CommandVariant::kStatus, CommandVariant::kStop}));
  std::lock_guard lock(host_->state_mutex);
  // With access paused and the session gone, the derived phase is kAccess rather than
  // kDisconnected.
  EXPECT_EQ(host_->state.phase, HostPhase::kAccess);
}

TEST_F(AccountReads, AResultForAnOldGenerationIsDropped) {
  sign_in();
  fake().settings({{"access", {{"42", "expired"}}}});
  // One above the current generation, so the reply is read and then found not to match.
  EXPECT_EQ(run(fetch_account(*host_, host_->generation.load() + 1)).code(), "cancelled");
  EXPECT_EQ(state_value("access").as_string(), "active");  // as the fixture set it
}

TEST_F(AccountReads, RevokedCurrentDeviceDropsTheMaterialAndTheWish) {
  sign_in();
  ASSERT_TRUE(run(provision_connection(*host_)).ok());
  const auto mine = identity();
  {
    std::lock_guard lock(host_->state_mutex);
    host_->state.desired_connected = true;
    host_->state.preferences.desired_connected = true;
  }
  // A first read with the device still active, to show that it is marked as current and raises no
  // error.
  ASSERT_TRUE(run(fetch_devices(*host_)).ok());
  auto devices = state_value("devices");
  ASSERT_EQ(devices.as_array().size(), 1u);
  EXPECT_TRUE(devices.as_array()[0].find("current")->as_bool());
  EXPECT_TRUE(state_value("error").is_null());

  // Only the status at the backend changes; the vault still holds the identity, which is how the
  // device is recognised as this machine's.
  fake().device_status(common::format_uuid(mine->id), "revoked");
  // As with inactive access, the status is asked first and the stop follows.
  service_->answer(testing::service_reply("connected"));
  service_->answer(testing::service_reply("disconnected"));
  ASSERT_TRUE(run(fetch_devices(*host_)).ok());
  EXPECT_EQ(state_value("error").as_string(), "device_revoked");
  devices = state_value("devices");
  EXPECT_EQ(devices.as_array()[0].find("status")->as_string(), "revoked");
  // Entry keys in ascending order.
  std::vector<std::string> keys;
  for (const auto& m : devices.as_array()[0].as_object()) keys.emplace_back(m.key_view());
  EXPECT_EQ(keys, (std::vector<std::string>{"current", "enforcement", "id", "lastHandshakeAt",
                                            "name", "status"}));
  ASSERT_TRUE(identity());
  EXPECT_EQ(identity()->id, mine->id);
  // Only the connection profile is dropped, so the same device id remains in use.
  EXPECT_FALSE(identity()->profile);
  std::lock_guard lock(host_->state_mutex);
  EXPECT_FALSE(host_->state.desired_connected);
  EXPECT_EQ(host_->state.preferences.desired_connected, false);
}

TEST_F(AccountReads, OversizedDevicesReplyKeepsThePreviousList) {
  sign_in();
  ASSERT_TRUE(run(fetch_devices(*host_)).ok());
  const auto before = state_value("devices");
  std::string many = "[";
  // One more than kMaxDevicesReply. Each element names the right account, so the size alone is
  // what gets the reply refused.
  for (int i = 0; i < 101; ++i) {
    if (i) many += ",";
    many += R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","subject":"42"})";
  }
  many += "]";
  fake().fault({{"route", "GET /client/devices"}, {"status", 200}, {"body", many}});
  EXPECT_EQ(run(fetch_devices(*host_)).code(), "invalid_response");
  // The refused reply did not reach the state, which still holds the list from the first read.
  EXPECT_TRUE(json_equal(state_value("devices"), before));
  // An element of another account.
  fake().fault({{"route", "GET /client/devices"},
                {"status", 200},
                {"body", R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","subject":"43"}])"}});
  // Subject "43" does not match the signed-in "42", and that single element fails the whole reply.
  EXPECT_EQ(run(fetch_devices(*host_)).code(), "invalid_response");
  // A missing name is copied as null.
  fake().fault({{"route", "GET /client/devices"},
                {"status", 200},
                {"body", R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","subject":"42"}])"}});
  ASSERT_TRUE(run(fetch_devices(*host_)).ok());
  const auto entry = state_value("devices").as_array().at(0);
  EXPECT_TRUE(entry.find("name")->is_null());
  // The id in the reply is not this machine's, so the entry is not marked as current.
  EXPECT_FALSE(entry.find("current")->as_bool());
}

TEST_F(AccountReads, PendingPromoStaysUntilTheBackendAcceptsIt) {
  sign_in();
  EXPECT_TRUE(run(redeem_promo(*host_)).ok());  // nothing stored: no request
  // The log may still hold requests from the sign-in, so the check is only that the last one is no
  // redemption.
  EXPECT_TRUE(paths().empty() || paths().back() != "/client/promo/redeem");
  {
    std::lock_guard lock(host_->state_mutex);
    host_->state.preferences.pending_promo = "SPRING";
  }
  // The fake has not been told about this code yet and refuses it.
  EXPECT_EQ(run(redeem_promo(*host_)).code(), "promo_expired");
  EXPECT_EQ(host_->state.preferences.pending_promo, "SPRING");
  // From here on the backend accepts "SPRING", so the same stored code goes through on the second
  // try.
  fake().settings({{"promos", {{"SPRING", "active"}}}});
  ASSERT_TRUE(run(redeem_promo(*host_)).ok());
  EXPECT_EQ(host_->state.preferences.pending_promo, "");
  // The cleared code has to be in the file as well, or it would be offered again after a restart.
  EXPECT_NE(read("preferences.json").find(R"("pendingPromo":"")"), std::string::npos);
  // The accepted redemption was the last request, so its body is the last in the log.
  const auto body = fake().log().back()["body"].get<std::string>();
  EXPECT_EQ(body, R"({"code":"SPRING"})");
}

TEST_F(AccountReads, ASignInWithActiveAccessStillOffersTheStoredPromo) {
  sign_in();
  {
    std::lock_guard lock(host_->state_mutex);
    // A code the fake does not know, so that the redemption is refused.
    host_->state.preferences.pending_promo = "WINTER";
  }
  fake().clear_log();
  run(settle_account_after_sign_in(*host_, host_->generation.load()));
  const auto asked = paths();
  // Searched for anywhere in the list, because account and device reads come both before and after
  // the redemption.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/client/promo/redeem"), asked.end());
  // Refused: shown, and kept for a later try.
  EXPECT_EQ(state_value("error").as_string(), "promo_expired");
  // The second account read after the refusal leaves both the error and the stored code in place.
  EXPECT_EQ(host_->state.preferences.pending_promo, "WINTER");
}

}  // namespace
}  // namespace ovrim::host

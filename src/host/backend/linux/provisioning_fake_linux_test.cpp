// Provisioning against the fake backend: the request sequence, the pending limit, renewal after a
// 404, a revoked device and hostile replies.

#include <gtest/gtest.h>

#include "account/api_request.hpp"
#include "host/backend/provisioning.hpp"
#include "host/backend/testing/backend_host_fixture.hpp"

namespace ovrim::host {
namespace {

using nlohmann::json;
using Provisioned = common::Result<ProvisionedConnection>;

class Provisioning : public testing::BackendHostTest {
 protected:
  Provisioned provision() { return run(provision_connection(*host_)); }
};

TEST_F(Provisioning, FirstRunCreatesTheIdentityRegistersThenAsksAndLaterRunsReuseIt) {
  EXPECT_EQ(provision().code(), "signInRequired");
  sign_in();
  fake().settings({{"profile_patch", {{"handshakeSeed", 1'700'000'000}}}});
  fake().clear_log();
  auto first = provision();
  ASSERT_TRUE(first.ok()) << first.code();
  EXPECT_EQ(paths(), (std::vector<std::string>{"/client/device", "/client/connection"}));
  auto stored = identity();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->profile);
  EXPECT_EQ(first->profile.device_id, stored->id);
  // The returned profile carries the backend's clock; the stored one what the backend sent.
  EXPECT_EQ(first->profile.handshake_seed, testing::kFakeClock);
  EXPECT_EQ(stored->profile->handshake_seed, 1'700'000'000u);
  EXPECT_EQ(first->private_key, stored->private_key);
  EXPECT_EQ(first->profile.lease_expires_at, testing::kFakeClock + 86400);
  // The registration carried the identity's id and its X25519 public key.
  const json registration = json::parse(fake().log()[0]["body"].get<std::string>());
  EXPECT_EQ(registration["deviceID"], common::format_uuid(stored->id));
  EXPECT_EQ(registration["publicKey"], *device_public_key(stored->private_key.view()));

  // The fake refuses another key for the same id, so a second run that succeeds used the same.
  fake().clear_log();
  auto second = provision();
  ASSERT_TRUE(second.ok()) << second.code();
  EXPECT_EQ(identity()->id, stored->id);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/client/device", "/client/connection"}));

  // Another account gets an identity of its own; the first one stays.
  fake().settings({{"user", {{"id", 43}, {"username", "other"}}}});
  sign_in();
  ASSERT_TRUE(provision().ok());
  ASSERT_TRUE(identity(43));
  EXPECT_NE(identity(43)->id, stored->id);
  EXPECT_EQ(identity(42)->id, stored->id);
}

TEST_F(Provisioning, TwentyPendingRepliesThenNodeUnavailable) {
  sign_in();
  fake().settings({{"pending", -1}});
  fake().clear_log();
  const auto before = clock_.system_now();
  EXPECT_EQ(provision().code(), "node_unavailable");
  // Registration, the first ask, then one ask after each of the 20 pauses: the twentieth pending
  // reply is followed by one more ask whose answer is not read.
  const auto asked = paths();
  ASSERT_EQ(asked.size(), 22u);
  EXPECT_EQ(asked.front(), "/client/device");
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i], "/client/connection") << i;
  EXPECT_EQ(clock_.system_now() - before, std::chrono::seconds(20));
  EXPECT_FALSE(identity()->profile);  // nothing stored

  // Three pending replies, then ready.
  fake().reset();
  fake().settings({{"clock", testing::kFakeClock}, {"pending", 3}});
  sign_in();
  fake().clear_log();
  auto ready = provision();
  ASSERT_TRUE(ready.ok()) << ready.code();
  EXPECT_EQ(paths().size(), 5u);
}

TEST_F(Provisioning, AbsentConnectionEvaluatesTheRegistrationAndRenewsDirectly) {
  sign_in();
  fake().fault({{"route", "POST /client/connection"}, {"status", 404}, {"body", "{}"}});
  fake().clear_log();
  auto ready = provision();
  ASSERT_TRUE(ready.ok()) << ready.code();
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"/client/device", "/client/connection", "/client/renew"}));
}

TEST_F(Provisioning, RevokedDeviceFailsAndKeepsTheIdentityUntilRevokedHere) {
  sign_in();
  ASSERT_TRUE(provision().ok());
  const auto stored = identity();
  // Revoked elsewhere: the backend still registers the id but reports it revoked.
  auto other = run(revoke_device(*host_, common::new_uuid_v4()));
  EXPECT_EQ(other.code(), "not_found");
  auto revoked = run(revoke_device(*host_, stored->id));
  ASSERT_TRUE(revoked.ok()) << revoked.code();
  EXPECT_TRUE(*revoked);
  EXPECT_FALSE(identity());  // revoking this device discards the local identity
  // The next run makes a new identity, which the fake registers afresh.
  auto fresh = provision();
  ASSERT_TRUE(fresh.ok()) << fresh.code();
  EXPECT_NE(identity()->id, stored->id);

  // A device revoked behind the client's back: registration answers status "revoked".
  const auto current = identity();
  fake().device_status(common::format_uuid(current->id), "revoked");
  EXPECT_EQ(provision().code(), "device_revoked");
  EXPECT_EQ(identity(), current);  // failing never deletes the identity or its material
}

TEST_F(Provisioning, HostileRepliesAreRefusedAndLeaveTheStoredMaterialAlone) {
  sign_in();
  ASSERT_TRUE(provision().ok());
  const auto stored = identity();
  struct Case {
    std::string_view why;
    json settings;
    std::string_view word;
  };
  const Case cases[] = {
      {"server key of 24 bytes",
       {{"profile_patch", {{"serverPublicKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}}},
       "invalidConfiguration"},
      {"private endpoint", {{"endpoint", "10.1.2.3"}}, "invalidConfiguration"},
      {"loopback endpoint", {{"endpoint", "127.0.0.1"}}, "invalidConfiguration"},
      {"tunnel address in the reserved range",
       {{"profile_patch", {{"ipv4Address", "240.0.0.2"}}}},
       "invalidConfiguration"},
      {"profile for another device",
       {{"profile_patch", {{"deviceID", "d342d11e-d424-4583-b36e-524ab1f0afa4"}}}},
       "invalid_response"},
      {"lease one second off the device's",
       {{"profile_patch", {{"leaseExpiresAt", testing::kFakeClock + 86401}}}},
       "invalid_response"},
      {"lease already over", {{"lease_seconds", 0}}, "invalid_response"},
      {"unknown profile member", {{"profile_patch", {{"extra", 1}}}}, "invalid_response"},
      {"device of another account", {{"device_patch", {{"subject", "43"}}}}, "invalid_response"},
      {"VLESS key of 31 bytes",
       {{"vless", true},
        {"vless_patch", {{"publicKey", "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnA"}}}},
       "invalidConfiguration"},
      {"VLESS server in a private range",
       {{"vless", true}, {"vless_patch", {{"serverAddress", "192.168.0.9"}}}},
       "invalidConfiguration"},
      {"VLESS uuid as a number",
       {{"vless", true}, {"vless_patch", {{"uuid", 7}}}},
       "invalid_response"},
  };
  for (const auto& c : cases) {
    fake().reset();
    fake().settings({{"clock", testing::kFakeClock}});
    fake().settings(c.settings);
    sign_in();
    auto outcome = provision();
    EXPECT_EQ(outcome.code(), c.word) << c.why;
    EXPECT_EQ(identity()->profile, stored->profile) << c.why;
  }

  // A reply with a repeated key is no reply at all.
  fake().reset();
  fake().settings({{"clock", testing::kFakeClock}});
  sign_in();
  const std::string id = common::format_uuid(stored->id);
  const std::string device = R"({"id":")" + id + R"(","subject":"42","status":"active",)" +
                             R"("leaseExpiresAt":1800086400})";
  fake().fault({{"route", "POST /client/connection"},
                {"status", 200},
                {"body", R"({"device":)" + device + R"(,"state":"pending","state":"ready"})"}});
  EXPECT_EQ(provision().code(), "invalid_response");
  // A state that is neither word.
  fake().fault({{"route", "POST /client/connection"},
                {"status", 200},
                {"body", R"({"device":)" + device + R"(,"state":"queued"})"}});
  EXPECT_EQ(provision().code(), "invalid_response");
  EXPECT_EQ(identity()->profile, stored->profile);
}

TEST_F(Provisioning, ExpiredVlessLeaseIsClearedAndNoBackendClockMeansNoSeed) {
  sign_in();
  fake().settings({{"vless", true}});
  ASSERT_TRUE(provision().ok());
  ASSERT_TRUE(identity()->vless);
  // A ready reply whose lease ends now: accepted without a lease, the stored one cleared.
  fake().settings({{"vless_patch", {{"leaseExpiresAt", testing::kFakeClock}}}});
  auto without = provision();
  ASSERT_TRUE(without.ok()) << without.code();
  EXPECT_FALSE(without->lease);
  EXPECT_FALSE(identity()->vless);

  // No "Date" on any backend reply of a fresh context: the returned profile has no seed, the
  // stored one keeps the backend's.
  SetUp();
  sign_in();
  for (std::string_view route : {"POST /client/device", "POST /client/connection"}) {
    fake().fault({{"route", route}, {"date", nullptr}, {"times", -1}});
  }
  auto unseeded = provision();
  ASSERT_TRUE(unseeded.ok()) << unseeded.code();
  EXPECT_FALSE(unseeded->profile.handshake_seed);
  EXPECT_EQ(identity()->profile->handshake_seed, testing::kFakeClock);
}

TEST_F(Provisioning, RevocationReplyMustSayRevoked) {
  sign_in();
  ASSERT_TRUE(provision().ok());
  const auto stored = identity();
  const std::string id = common::format_uuid(stored->id);
  fake().fault({{"route", "POST /client/revoke"},
                {"status", 200},
                {"body", R"({"id":")" + id + R"(","subject":"42","status":"active"})"}});
  EXPECT_EQ(run(revoke_device(*host_, stored->id)).code(), "invalid_response");
  fake().fault({{"route", "POST /client/revoke"},
                {"status", 200},
                {"body", R"({"id":")" + id + R"(","subject":"43","status":"revoked"})"}});
  EXPECT_EQ(run(revoke_device(*host_, stored->id)).code(), "invalid_response");
  EXPECT_EQ(identity(), stored);
}

TEST_F(Provisioning, SigningOutWhileStillPendingStoresNothing) {
  sign_in();
  fake().settings({{"pending", 2}});
  on_pause_ = [this] { EXPECT_TRUE(account::clear_session(host_->backend()).ok()); };
  EXPECT_EQ(provision().code(), "signInRequired");
  on_pause_ = nullptr;
  ASSERT_TRUE(identity());  // the identity made at the start stays
  EXPECT_FALSE(identity()->profile);
}

}  // namespace
}  // namespace ovrim::host

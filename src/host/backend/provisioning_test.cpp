/*
 * Exercises the provisioning helpers without a backend: key derivation, request bodies, the reply
 * readers and the stored material. One valid profile text and one valid lease text serve as the
 * base, and the cases edit a single spot in them so that a failure points at one rule. The last
 * test fills a context's vault in a temporary fixture and moves the lease ends and the backend
 * clock around a fixed time.
 */
#include "host/backend/provisioning.hpp"

#include <gtest/gtest.h>

#include <string>

#include "account/backend_context.hpp"
#include "host/testing/data_folder_fixture.hpp"

namespace ovrim::host {
namespace provisioning_test {
namespace {

namespace json = common::json;

constexpr std::string_view kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Uses EXPECT because a fatal ASSERT needs a function returning void; text that does not parse
// fails the test and yields a default value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? std::move(v).value() : json::Value();
}

// Only the first occurrence of `replace_from` is changed. A text that is not found fails the test,
// since otherwise the case would quietly run on the valid profile.
std::string profile_text(std::string_view replace_from = {}, std::string_view replace_to = {}) {
  std::string text =
      R"({"deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e","revision":3,)"
      R"("serverPublicKey":"s+rNM0M7MbUlI1EDLJs+ei56p3ONXezfDdbGJoCFPAY=",)"
      R"("endpointAddress":"45.90.28.1","endpointPort":51820,"ipv4Address":"10.64.0.2",)"
      R"("ipv6Address":"fd00:64::2","dnsServers":["10.64.0.1"],"mtu":1420,)"
      R"("leaseExpiresAt":2000000000,"handshakeSeed":1999990000})";
  if (!replace_from.empty()) {
    const auto at = text.find(replace_from);
    EXPECT_NE(at, std::string::npos) << replace_from;
    if (at != std::string::npos) text.replace(at, replace_from.size(), replace_to);
  }
  return text;
}

constexpr std::string_view kVless =
    R"({"serverAddress":"45.90.28.1","serverPort":443,"serverName":"cdn.example.com",)"
    R"("publicKey":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","shortId":"0a1b",)"
    R"("uuid":"d342d11e-d424-4583-b36e-524ab1f0afa4","flow":"xtls-rprx-vision",)"
    R"("fingerprint":"chrome","leaseExpiresAt":2000000000})";

// RFC 7748, section 6.1: both parties' key pairs.
TEST(DeviceKeys, PublicKeysOfTheRfcVectorsAndRefusedPrivateKeys) {
  auto alice = device_public_key("dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=");
  ASSERT_TRUE(alice.ok()) << alice.code();
  EXPECT_EQ(*alice, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  auto bob = device_public_key("XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=");
  ASSERT_TRUE(bob.ok()) << bob.code();
  EXPECT_EQ(*bob, "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=");
  // The third text is the first key of this test without its closing "=", so a missing padding is
  // refused even though the characters before it are right.
  for (std::string_view bad : {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // all zero
                               "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LA==",  // 31 bytes
                               "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo", ""}) {
    EXPECT_EQ(device_public_key(bad).code(), "invalidConfiguration") << bad;
  }
}

TEST(DeviceRequests, BodiesAreWrittenWithTheirKeysInAscendingOrder) {
  const auto id = *common::parse_uuid(kDevice);
  // The bodies are compared as whole texts, so a changed member order, added spacing or another
  // app version fails here.
  EXPECT_EQ(registration_body(id, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="),
            R"({"appVersion":"0.4.5","deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("name":"Windows PC","platform":"windows",)"
            R"("publicKey":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="})");
  EXPECT_EQ(device_body(id), R"({"deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
}

TEST(IssuedProfiles, ReaderRefusesWhatTheBackendMustNotSend) {
  auto good = deserialize_profile(parse(profile_text()));
  ASSERT_TRUE(good.ok()) << good.error().detail;
  EXPECT_EQ(good->handshake_seed, 1999990000u);
  EXPECT_TRUE(validate_issued_profile(*good).ok());
  // The removed piece includes the comma before it, which keeps the remaining text valid JSON.
  auto without_seed =
      deserialize_profile(parse(profile_text(R"(,"handshakeSeed":1999990000)", "")));
  ASSERT_TRUE(without_seed.ok());
  EXPECT_FALSE(without_seed->handshake_seed);

  struct Case {
    std::string_view from, to, why;
  };
  // These edits must fail while reading. An mtu of 70000 belongs here, whereas 1500 is read
  // without trouble and is refused only by the later checks.
  const Case unreadable[] = {
      {R"("revision":3,)", "", "missing member"},
      {R"("mtu":1420,)", R"("mtu":1420,"extra":1,)", "unknown member"},
      {R"("mtu":1420)", R"("mtu":70000)", "mtu out of range"},
      {R"("ipv4Address":"10.64.0.2")", R"("ipv4Address":"fd00::2")", "ipv4 of the wrong family"},
      {R"("deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e")", R"("deviceID":"device")",
       "not a UUID"},
      {R"("handshakeSeed":1999990000)", R"("handshakeSeed":-1)", "negative"},
      {R"("revision":3)", R"("revision":null)", "null"},
  };
  for (const auto& c : unreadable) {
    EXPECT_EQ(deserialize_profile(parse(profile_text(c.from, c.to))).code(), "invalid_response")
        << c.why;
  }
  // These edits give profiles that can be read but must not be used, so each has to pass the first
  // stage and fail the second.
  const Case refused[] = {
      {"s+rNM0M7MbUlI1EDLJs+ei56p3ONXezfDdbGJoCFPAY=", "s+rNM0M7MbUlI1EDLJs+ei56p3ONXezfDdbGJoCF",
       "short server key"},
      {"45.90.28.1", "10.1.2.3", "private endpoint"},
      {"45.90.28.1", "127.0.0.1", "loopback endpoint"},
      {R"("ipv4Address":"10.64.0.2")", R"("ipv4Address":"0.1.2.3")", "ipv4 first octet 0"},
      {R"("ipv4Address":"10.64.0.2")", R"("ipv4Address":"240.0.0.1")", "ipv4 reserved"},
      {R"("ipv4Address":"10.64.0.2")", R"("ipv4Address":"224.0.0.1")", "ipv4 multicast"},
      {R"("ipv6Address":"fd00:64::2")", R"("ipv6Address":"::1")", "ipv6 loopback"},
      {R"("mtu":1420)", R"("mtu":1500)", "mtu above the range"},
      {R"("dnsServers":["10.64.0.1"])", R"("dnsServers":[])", "no DNS server"},
  };
  for (const auto& c : refused) {
    auto p = deserialize_profile(parse(profile_text(c.from, c.to)));
    // Proves that the refusal below comes from the checks and not from the reader.
    ASSERT_TRUE(p.ok()) << c.why;
    EXPECT_EQ(validate_issued_profile(*p).code(), "invalidConfiguration") << c.why;
  }
}

TEST(IssuedProfiles, VlessLeaseIsOptionalCheckedAndDroppedWhenExpired) {
  // One million seconds before the end of the sample lease, which is 2000000000.
  const std::uint64_t now = 1'999'000'000;
  // Three ways of having no lease: no member, a null member, and a reply that is an array. None of
  // them is an error.
  for (std::string_view reply : {R"({})", R"({"vless":null})", R"([1])"}) {
    auto lease = read_vless_lease(parse(reply), now);
    ASSERT_TRUE(lease.ok()) << reply;
    EXPECT_FALSE(*lease) << reply;
  }
  auto present =
      read_vless_lease(parse(std::string(R"({"vless":)").append(kVless).append("}")), now);
  ASSERT_TRUE(present.ok()) << present.code();
  ASSERT_TRUE(*present);
  EXPECT_EQ((*present)->server_name, "cdn.example.com");
  // At the lease's end it is dropped, no error.
  auto ended = read_vless_lease(parse(std::string(R"({"vless":)").append(kVless).append("}")),
                                2'000'000'000);
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(*ended);
  // A member that is present but no object is an error, unlike null, which means no lease.
  EXPECT_EQ(read_vless_lease(parse(R"({"vless":"lease"})"), now).code(), "invalid_response");
  EXPECT_EQ(read_vless_lease(parse(R"({"vless":5})"), now).code(), "invalid_response");
  // The address has ten characters, hence the length. The private address can still be read, so
  // the lease checks refuse it and the code differs from the unreadable cases above.
  std::string hostile(kVless);
  hostile.replace(hostile.find("45.90.28.1"), 10, "192.168.1.1");
  EXPECT_EQ(
      read_vless_lease(parse(std::string(R"({"vless":)").append(hostile).append("}")), now).code(),
      "invalidConfiguration");
}

TEST(IssuedProfiles, HandshakeClockIsTheBackendClockInsideItsRange) {
  // Both ends of the range are accepted, and the values one step outside, 0 and 4102444801, give
  // no clock.
  EXPECT_FALSE(handshake_clock(0));
  EXPECT_EQ(handshake_clock(1), 1u);
  EXPECT_EQ(handshake_clock(4102444800), 4102444800u);
  EXPECT_FALSE(handshake_clock(4102444801));
}

// A context with its own vault in the fixture's folder. It starts without a session; `store` adds
// one together with an identity.
class StoredMaterial : public testing::DataFolderTest {
 protected:
  void SetUp() override {
    auto context = account::BackendContext::create(folder_, {});
    ASSERT_TRUE(context.ok());
    context_ = std::move(context).value();
  }
  void store(std::uint64_t lease_end, std::optional<std::uint64_t> vless_end) {
    // The lock is released when `store` returns, so it is not held while a test asks for the
    // material.
    std::lock_guard lock(context_->vault_lock);
    // The 7 here and the key 7 of the identity below belong together: the material is looked up
    // for the signed-in account.
    context_->vault.session = Session{7, common::SecretString("demo"), common::SecretString("a"),
                                      common::SecretString("r"), 9'999'999'999};
    Identity identity;
    identity.id = *common::parse_uuid(kDevice);
    identity.private_key = common::SecretString("dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=");
    auto profile = deserialize_profile(parse(profile_text()));
    profile->lease_expires_at = lease_end;
    identity.profile = *profile;
    if (vless_end) {
      auto lease = pipe::read_vless_profile(parse(kVless));
      lease->lease_expires_at = *vless_end;
      identity.vless = *lease;
    }
    // Replaces the whole identity, so a second call leaves no lease behind from the first.
    context_->vault.identities[7] = identity;
  }
  std::unique_ptr<account::BackendContext> context_;
};

TEST_F(StoredMaterial, AProfileWhoseLeaseEndedIsNoMaterial) {
  // Must run before the first `store`, while the vault has no session.
  EXPECT_EQ(cached_connection(*context_, 100).code(), "signInRequired");
  const std::uint64_t now = 1'900'000'000;
  // The profile's lease ends exactly at `now`, which already counts as ended.
  store(now, std::nullopt);
  EXPECT_EQ(cached_connection(*context_, now).code(), "unavailable");
  store(now + 1, now);  // the profile's lease still runs, the VLESS lease ended now
  // A clock within the range takes the place of the 1999990000 that the stored profile carries, as
  // the seed check below shows.
  context_->backend_clock.store(1'899'999'000);
  auto material = cached_connection(*context_, now);
  ASSERT_TRUE(material.ok()) << material.code();
  EXPECT_FALSE(material->lease);
  EXPECT_EQ(material->profile.handshake_seed, 1'899'999'000u);
  EXPECT_EQ(material->private_key.view(), "dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=");
  // Both leases now run one second past `now`. With the backend clock at 0 the profile gets no
  // seed at all, although the stored one has a value.
  store(now + 1, now + 1);
  context_->backend_clock.store(0);
  material = cached_connection(*context_, now);
  ASSERT_TRUE(material.ok());
  EXPECT_TRUE(material->lease);
  EXPECT_FALSE(material->profile.handshake_seed);
}

}  // namespace
}  // namespace provisioning_test
}  // namespace ovrim::host

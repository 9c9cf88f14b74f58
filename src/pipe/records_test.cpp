/*
 * Checks the profile, VLESS, update and policy records against fixed JSON texts, in both
 * directions. The writing tests compare whole outputs byte for byte, so key order and spacing
 * count. The reading tests edit a sample's text, parse it and pass the value to a strict reader;
 * several then write the result back to show what form survives.
 */
#include "pipe/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pipe/test_samples.hpp"

namespace ovrim::pipe {
namespace {

namespace json = common::json;

// Runs one record writer on a fresh buffer. It suits writers that produce a complete object;
// write_routing_policy starts with a key and needs an object already open.
template <class Record, class WriteFn>
std::string written(const Record& record, WriteFn write) {
  common::SecretBytes out;
  json::Writer w(out);
  write(w, record);
  return samples::text(out);
}

std::string written(const Profile& p) { return written(p, write_profile); }

// Uses EXPECT because ASSERT cannot return from a function with a result. After a parse failure
// the caller gets a default value, so its own check on the reader still runs.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

TEST(RecordWriting, ExactBytes) {
  EXPECT_EQ(written(samples::profile()), samples::kProfileJson);
  EXPECT_EQ(written(samples::vless(), write_vless_profile), samples::kVlessJson);
  EXPECT_EQ(written(SignedUpdate{"cGF5", "c2ln"}, write_signed_update),
            R"({"payload":"cGF5","signature":"c2ln"})");
}

// An empty seed drops its key, while an empty server list keeps its key and is written as [].
TEST(RecordWriting, ProfileWithoutSeedHasTenMembers) {
  Profile p = samples::profile();
  p.handshake_seed.reset();
  p.dns_servers.clear();
  EXPECT_EQ(written(p),
            R"({"deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e","revision":7,)"
            R"("serverPublicKey":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",)"
            R"("endpointAddress":"wg.example.net","endpointPort":51820,)"
            R"("ipv4Address":"10.8.0.2","ipv6Address":"fd00::2","dnsServers":[],"mtu":1420,)"
            R"("leaseExpiresAt":1767225600})");
}

TEST(RecordWriting, PolicyIsAlwaysTheWholeMemberWithFourKeys) {
  // Written after an opening brace, as inside a command.
  common::SecretBytes out;
  json::Writer w(out);
  w.begin_object();
  write_routing_policy(w, RoutingPolicy{});
  w.end_object();
  EXPECT_EQ(samples::text(out),
            R"({"policy":{"countryRouting":false,"sites":[],"hosts":[],"apps":[]}})");
}

TEST(RecordReading, AddressesReadInAnyStandardFormAndWriteBackCanonically) {
  std::string text(samples::kProfileJson);
  // Changes the first match only. A missing needle gives npos, which makes string::replace throw,
  // so a changed sample cannot pass unnoticed.
  auto replace = [&text](std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
  };
  replace(R"("fd00::2")", R"("FD00:0000:0000:0000:0000:0000:0000:0002")");
  replace(R"(["10.8.0.1","fd00::1"])",
          R"(["2001:DB8:0:0:1:0:0:1","1.1.1.1","::FFFF:192.0.2.1","2001:db8::0.0.0.5"])");
  auto read = read_profile(parsed(text));
  ASSERT_TRUE(read.ok()) << read.error().detail;
  const std::string back = written(*read);
  EXPECT_NE(back.find(R"("ipv6Address":"fd00::2")"), std::string::npos) << back;
  EXPECT_NE(back.find(R"("dnsServers":["2001:db8::1:0:0:1","1.1.1.1","::ffff:192.0.2.1",)"
                      R"("2001:db8::5"])"),
            std::string::npos)
      << back;
}

TEST(RecordReading, OptionalFieldsAbsentOrNull) {
  Profile no_seed = samples::profile();
  no_seed.handshake_seed.reset();
  std::string text(samples::kProfileJson);
  // The leading comma is part of the needle, so erasing it leaves valid JSON.
  const std::string seed = R"(,"handshakeSeed":1767139200)";
  const std::size_t at = text.find(seed);
  const std::string without = std::string(text).erase(at, seed.size());
  const std::string with_null =
      std::string(text).replace(at, seed.size(), R"(,"handshakeSeed":null)");
  for (const auto& body : {without, with_null}) {
    auto read = read_profile(parsed(body));
    ASSERT_TRUE(read.ok()) << read.error().detail;
    EXPECT_TRUE(*read == no_seed);
    // Null is not kept: both bodies write back without the key.
    EXPECT_EQ(written(*read), without);
  }

  auto policy = read_routing_policy(parsed(R"({"countryRouting":false})"));
  ASSERT_TRUE(policy.ok());
  EXPECT_TRUE(*policy == RoutingPolicy{});

  auto members_reordered = read_routing_policy(
      parsed(R"({"apps":["a"],"hosts":[],"countryRouting":true,"sites":["s","t"]})"));
  ASSERT_TRUE(members_reordered.ok());
  EXPECT_TRUE(*members_reordered == (RoutingPolicy{true, {"s", "t"}, {}, {"a"}}));
}

TEST(RecordReading, BoundaryValuesAreRead) {
  std::string vless(samples::kVlessJson);
  vless.replace(vless.find("443"), 3, "65535");
  // The 18 characters are the 16 of the name plus its two quotes.
  vless.replace(vless.find(R"("xtls-rprx-vision")"), 18, R"("")");
  auto read = read_vless_profile(parsed(vless));
  ASSERT_TRUE(read.ok()) << read.error().detail;
  EXPECT_EQ(read->server_port, 65535);
  EXPECT_EQ(read->flow, "");

  std::string profile(samples::kProfileJson);
  // This is 2^64-1; a path through a double would round it to 2^64.
  profile.replace(profile.find("1767225600"), 10, "18446744073709551615");
  auto big = read_profile(parsed(profile));
  ASSERT_TRUE(big.ok()) << big.error().detail;
  EXPECT_EQ(big->lease_expires_at, 18446744073709551615u);
  EXPECT_NE(written(*big).find(R"("leaseExpiresAt":18446744073709551615)"), std::string::npos);
}

}  // namespace
}  // namespace ovrim::pipe

/*
 * Pins the gateway digest to fixed bytes and shows which settings of an attempt move it. One test
 * writes the hashed input out by hand and checks both that text and gateway_context against the
 * same stored digests, so hashing and serialising can be told apart when one of them breaks. The
 * others take a fixture attempt, change one thing and compare digests. A changed digest matters
 * beyond the test: a path remembered under the old one would no longer match.
 */
#include "connection/config/gateway_identity.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "connection/config/digest.hpp"
#include "connection/config/test_fixtures.hpp"

namespace ovrim::connection {
namespace {

using testing::attempt_of;

// Digests of the literal inputs below, computed apart from this code.
constexpr std::string_view kWireGuardIdentity =
    "cae38733065e8913331ab8575e6e02256aeed267d48e2f2ecb1db9173684b6bb";
constexpr std::string_view kVlessIdentity =
    "c7448760e00747d89c89ac5e233249b3d85d70dd9c381a947ab50d6dcec93099";

TEST(GatewayContext, DigestOfLabelZeroByteAndCompactArray) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte inside the string; built from a plain char pointer, the text
  // would end before it and the separator would be lost.
  const std::string wireguard_input =
      "ovrim-gateway-context-v2\0"s +
      R"(["0.4.5","45.83.220.17",51820,"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
      R"(["fd00:6f76:1::1","10.66.0.1"],1380])";
  const std::string vless_input =
      "ovrim-vless-gateway-context-v1\0"s +
      R"(["0.4.5","45.83.221.5",443,"cdn.example.com","-__IycrLzM3Oz9DR0tPU1dbX2Nna29zd3t_g4eLj5OU=",)"
      R"("0123abcd","xtls-rprx-vision","chrome",1380])";
  // These two lines check the literals against the stored digests without gateway_context. If they
  // pass and the next two fail, the array's content or the fixture has changed, not the hash.
  EXPECT_EQ(sha256_hex(wireguard_input), kWireGuardIdentity);
  EXPECT_EQ(sha256_hex(vless_input), kVlessIdentity);
  EXPECT_EQ(*gateway_context(attempt_of(AdapterKind::wireGuardUserspace)), kWireGuardIdentity);
  EXPECT_EQ(*gateway_context(attempt_of(AdapterKind::vlessReality)), kVlessIdentity);
}

TEST(GatewayContext, TheThreeWireGuardKindsShareOneIdentity) {
  const auto expected = std::string(kWireGuardIdentity);
  EXPECT_EQ(*gateway_context(attempt_of(AdapterKind::wireGuardGo)), expected);
  EXPECT_EQ(*gateway_context(attempt_of(AdapterKind::wireGuardNt)), expected);
  // Neither the private key nor the NT adapter's name enters.
  AttemptConfig other_key = attempt_of(AdapterKind::wireGuardGo);
  // Any other key text will do here; the server's public key is simply a different value at hand.
  other_key.private_key = common::SecretString(testing::kServerPublicKey);
  EXPECT_EQ(*gateway_context(other_key), expected);
}

TEST(GatewayContext, WhatEntersAndWhatDoesNot) {
  struct Case {
    const char* what;
    AdapterKind kind;
    std::function<void(AttemptConfig&)> change;
    bool changes_identity;
  };
  // Each row changes one field of a fresh attempt, so a difference has a single cause. The two
  // groups also cross over: profile fields such as the endpoint port count for WireGuard but not
  // for VLESS, while the profile's MTU counts for both.
  const Case cases[] = {
      {"DNS order", AdapterKind::wireGuardUserspace,
       [](auto& a) { std::swap(a.profile.dns_servers[0], a.profile.dns_servers[1]); }, true},
      {"DNS added", AdapterKind::wireGuardUserspace,
       [](auto& a) { a.profile.dns_servers.push_back(testing::ip("9.9.9.9")); }, true},
      {"WireGuard MTU", AdapterKind::wireGuardUserspace, [](auto& a) { a.profile.mtu = 1381; },
       true},
      {"endpoint port", AdapterKind::wireGuardUserspace,
       [](auto& a) { a.profile.endpoint_port = 51821; }, true},
      {"endpoint text as received", AdapterKind::wireGuardUserspace,
       [](auto& a) { a.profile.endpoint_address = "045.83.220.17"; }, true},
      {"WireGuard lease", AdapterKind::wireGuardUserspace,
       [](auto& a) { a.profile.lease_expires_at += 1; }, false},
      {"handshake seed", AdapterKind::wireGuardUserspace,
       [](auto& a) { a.profile.handshake_seed = 5; }, false},
      {"tunnel addresses", AdapterKind::wireGuardUserspace,
       [](auto& a) {
         a.profile.ipv4_address = {10, 66, 0, 8};
       },
       false},
      {"VLESS MTU", AdapterKind::vlessReality, [](auto& a) { a.profile.mtu = 1381; }, true},
      {"VLESS short id", AdapterKind::vlessReality, [](auto& a) { a.vless->short_id = "0123abce"; },
       true},
      {"VLESS key padding", AdapterKind::vlessReality,
       [](auto& a) { a.vless->public_key.pop_back(); }, true},
      {"VLESS uuid", AdapterKind::vlessReality, [](auto& a) { a.vless->uuid.bytes[0] ^= 1; },
       false},
      {"VLESS lease", AdapterKind::vlessReality, [](auto& a) { a.vless->lease_expires_at += 1; },
       false},
      {"WireGuard lease on VLESS", AdapterKind::vlessReality,
       [](auto& a) { a.profile.lease_expires_at += 1; }, false},
      {"WireGuard endpoint on VLESS", AdapterKind::vlessReality,
       [](auto& a) { a.profile.endpoint_port = 1; }, false},
  };
  for (const auto& c : cases) {
    AttemptConfig attempt = attempt_of(c.kind);
    // Taken before the change and from the same object, so the row needs no stored digest of its
    // own.
    const std::string before = *gateway_context(attempt);
    c.change(attempt);
    EXPECT_EQ(*gateway_context(attempt) != before, c.changes_identity) << c.what;
  }
}

TEST(GatewayContext, TextsAreEscapedAsJsonAndMustBeUtf8) {
  // Escaping keeps the array unambiguous: a quote inside a text cannot fake an element boundary.
  AttemptConfig quoted = attempt_of(AdapterKind::vlessReality);
  // The name is a","b. Written without escaping it would close its own string and turn the
  // nine-element array into one of ten.
  quoted.vless->server_name = "a\",\"b";
  using namespace std::string_literals;
  const std::string input =
      "ovrim-vless-gateway-context-v1\0"s +
      R"(["0.4.5","45.83.221.5",443,"a\",\"b","-__IycrLzM3Oz9DR0tPU1dbX2Nna29zd3t_g4eLj5OU=",)"
      R"("0123abcd","xtls-rprx-vision","chrome",1380])";
  EXPECT_EQ(*gateway_context(quoted), sha256_hex(input));

  AttemptConfig broken = attempt_of(AdapterKind::wireGuardGo);
  // 0xC3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xBF next; "(" is 0x28, so
  // the text is malformed.
  broken.profile.server_public_key = "\xC3(";
  EXPECT_EQ(gateway_context(broken).code(), "invalidConfiguration");
  AttemptConfig missing = attempt_of(AdapterKind::vlessReality);
  // The kind still says vlessReality, so the lease's absence has to come back as an error and not
  // be dereferenced.
  missing.vless.reset();
  EXPECT_EQ(gateway_context(missing).code(), "invalidConfiguration");
}

}  // namespace
}  // namespace ovrim::connection

/*
 * Tests the profile checks through tables of cases, most of them placed right at the edge of a
 * rule. The validator tables start every row from a valid record and change one thing, so the
 * outcome can be blamed on that change, and a row named "valid as is" proves that the starting
 * record passes. Refusals are checked by their code, which is the same for every rule; the row's
 * label or text is therefore what identifies a failing case. The last tests go through whole
 * attempts and show how the adapter kind selects what is checked or returned.
 */
#include "connection/config/profile_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connection/config/test_fixtures.hpp"

namespace ovrim::connection {
namespace {

using testing::ip;
using testing::valid_profile;
using testing::valid_vless;

TEST(DecodeKey32, CanonicalStandardBase64Of32NonZeroBytes) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The good key is 43 symbols and one "=". Its last symbol holds 4 bits of the key and 2 unused
  // bits: "A" leaves those at zero, while "B" sets one of them and decodes to the same 32 bytes,
  // which strict decoding refuses.
  const Case cases[] = {
      {testing::kServerPublicKey, true},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", false},   // 43, padding missing
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB=", false},  // unused bits not zero
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},  // 32 zero bytes
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==", false},  // 31 bytes
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", false},  // 33 bytes
      {"-__IycrLzM3Oz9DR0tPU1dbX2Nna29zd3t_g4eLj5OU=", false},  // URL-safe alphabet
      {" AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto key = decode_key32(c.text);
    EXPECT_EQ(key.ok(), c.ok) << c.text;
    // The value is read only on success. The key's bytes count up from 1 to 32, so its first and
    // last byte show that the decoding neither shifted nor cut anything.
    if (key.ok()) {
      EXPECT_EQ(key->size(), 32u);
      EXPECT_EQ((*key)[0], 1);
      EXPECT_EQ((*key)[31], 32);
    } else {
      EXPECT_EQ(key.code(), "invalidConfiguration");
    }
  }
}

TEST(IsPublicAddress, JudgesEveryFamilyAndEmbeddedForm) {
  struct Case {
    std::string_view text;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.4.4", true},
      {"1.0.0.0", true},
      {"223.255.255.255", true},
      {"0.1.2.3", false},
      {"10.1.2.3", false},
      {"127.0.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"100.64.0.1", false},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"2606:4700::1", true},
      {"2001:db8::1", false},
      {"2001::1", false},
      {"2001:200::1", true},
      {"2002::1", false},
      {"fd00::1", false},
      {"fe80::1", false},
      {"::1", false},
      {"ff02::1", false},
      {"4000::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.4.4", true},
      {"64:ff9b::8.8.4.4", true},
      {"64:ff9b::c0a8:101", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_address(ip(c.text)), c.is_public) << c.text;
}

TEST(InTunnelPrefixes, OnlyTheTwoTunnelPrefixesWithoutConversion) {
  // A /30 and a /126 hold four addresses each, so endings 0 and 3 are the first and the last one
  // inside.
  for (auto t : {"172.31.254.0", "172.31.254.1", "172.31.254.3",
                 "fd7e:6f76:7269:6dff::", "fd7e:6f76:7269:6dff::3"}) {
    EXPECT_TRUE(in_tunnel_prefixes(ip(t))) << t;
  }
  for (auto t : {"172.31.254.4", "172.31.253.255", "fd7e:6f76:7269:6dff::4", "::ffff:172.31.254.1",
                 "64:ff9b::ac1f:fe01"}) {
    EXPECT_FALSE(in_tunnel_prefixes(ip(t))) << t;
  }
}

TEST(IsTunnelInterfaceName, ProductWordAloneOrWithTwelveHexDigits) {
  for (auto t : {"OVRIMVPN", "ovrimvpn", "OvrimVPN", "ovrimvpn 0123456789AB",
                 "OvrimVPN 0123456789ab", "oVrImVpN abcdefABCDEF"}) {
    EXPECT_TRUE(is_tunnel_interface_name(t)) << t;
  }
  // These miss the pattern by one detail each, such as a missing or doubled space, 11 or 13
  // digits, or a "g". After the text test fails, each name is also looked up on the machine, so
  // the test relies on no interface there answering to it with one of our aliases.
  for (auto t : {"ovrimvpn0123456789ab", "ovrimvpn  0123456789ab", "ovrimvpn 0123456789abc",
                 "ovrimvpn 0123456789a", "Ovrim VPN", "ovrimvpn 0123456789ag", "ovrimvpn ",
                 "ovrimvpn2", "", "Ethernet"}) {
    EXPECT_FALSE(is_tunnel_interface_name(t)) << t;
  }
}

struct ProfileCase {
  const char* what;
  // Edits the row's own copy in place; the lambdas take auto& so that the rows need not repeat the
  // type.
  std::function<void(pipe::Profile&)> change;
  bool ok;
};

TEST(ValidateWireguardProfile, EveryRuleAtItsBoundary) {
  // Limits come in pairs, the last accepted value beside the first refused one: MTU 1279 and 1280,
  // 1420 and 1421, seed 4102444800 and 4102444801. The endpoint rows show that the text must be a
  // bare literal, without port, brackets or spaces.
  const ProfileCase cases[] = {
      {"valid as is", [](pipe::Profile&) {}, true},
      {"key 43 chars", [](auto& p) { p.server_public_key.pop_back(); }, false},
      {"host name", [](auto& p) { p.endpoint_address = "vpn.example.com"; }, false},
      {"with port", [](auto& p) { p.endpoint_address = "45.83.220.17:51820"; }, false},
      {"surrounding space", [](auto& p) { p.endpoint_address = " 45.83.220.17"; }, false},
      {"bracketed v6", [](auto& p) { p.endpoint_address = "[2606:4700::1]"; }, false},
      {"public v6", [](auto& p) { p.endpoint_address = "2606:4700::1"; }, true},
      {"10/8", [](auto& p) { p.endpoint_address = "10.1.2.3"; }, false},
      {"100.64/10", [](auto& p) { p.endpoint_address = "100.64.0.1"; }, false},
      {"192.0.2/24", [](auto& p) { p.endpoint_address = "192.0.2.1"; }, false},
      {"2001:db8::/32", [](auto& p) { p.endpoint_address = "2001:db8::1"; }, false},
      {"mapped private", [](auto& p) { p.endpoint_address = "::ffff:10.0.0.1"; }, false},
      {"mapped public", [](auto& p) { p.endpoint_address = "::ffff:8.8.4.4"; }, true},
      {"port 0", [](auto& p) { p.endpoint_port = 0; }, false},
      {"mtu 1279", [](auto& p) { p.mtu = 1279; }, false},
      {"mtu 1280", [](auto& p) { p.mtu = 1280; }, true},
      {"mtu 1420", [](auto& p) { p.mtu = 1420; }, true},
      {"mtu 1421", [](auto& p) { p.mtu = 1421; }, false},
      {"revision 0", [](auto& p) { p.revision = 0; }, false},
      {"nil device", [](auto& p) { p.device_id = common::Uuid{}; }, false},
      {"lease 0", [](auto& p) { p.lease_expires_at = 0; }, false},
      {"seed at limit", [](auto& p) { p.handshake_seed = 4102444800; }, true},
      {"seed over limit", [](auto& p) { p.handshake_seed = 4102444801; }, false},
      {"seed 0", [](auto& p) { p.handshake_seed = 0; }, true},
      {"v4 0.0.0.0",
       [](auto& p) {
         p.ipv4_address = {0, 0, 0, 0};
       },
       false},
      {"v4 127.0.0.2",
       [](auto& p) {
         p.ipv4_address = {127, 0, 0, 2};
       },
       false},
      {"v4 224.0.0.1",
       [](auto& p) {
         p.ipv4_address = {224, 0, 0, 1};
       },
       false},
      {"v4 239.1.1.1",
       [](auto& p) {
         p.ipv4_address = {239, 1, 1, 1};
       },
       false},
      {"v4 240.0.0.1",
       [](auto& p) {
         // Accepted because the refused range stops at 239; the endpoint rule is stricter and
         // would turn this address down.
         p.ipv4_address = {240, 0, 0, 1};
       },
       true},
      {"v4 tunnel .1",
       [](auto& p) {
         p.ipv4_address = {172, 31, 254, 1};
       },
       false},
      {"v4 tunnel .3",
       [](auto& p) {
         p.ipv4_address = {172, 31, 254, 3};
       },
       false},
      {"v4 after tunnel",
       [](auto& p) {
         p.ipv4_address = {172, 31, 254, 4};
       },
       true},
      {"v6 ::", [](auto& p) { p.ipv6_address = {}; }, false},
      {"v6 ::1", [](auto& p) { p.ipv6_address = common::parse_ipv6("::1").value(); }, false},
      {"v6 ::2", [](auto& p) { p.ipv6_address = common::parse_ipv6("::2").value(); }, true},
      {"v6 ff02::1", [](auto& p) { p.ipv6_address = common::parse_ipv6("ff02::1").value(); },
       false},
      {"v6 tunnel",
       [](auto& p) { p.ipv6_address = common::parse_ipv6("fd7e:6f76:7269:6dff::1").value(); },
       false},
      {"no dns", [](auto& p) { p.dns_servers.clear(); }, false},
      {"three dns",
       [](auto& p) {
         // Three is the upper limit, and public servers are as welcome as the private one in a
         // later row.
         p.dns_servers = {ip("1.1.1.1"), ip("8.8.8.8"), ip("9.9.9.9")};
       },
       true},
      {"four dns",
       [](auto& p) {
         p.dns_servers = {ip("1.1.1.1"), ip("8.8.8.8"), ip("9.9.9.9"), ip("1.0.0.1")};
       },
       false},
      {"dns private", [](auto& p) { p.dns_servers = {ip("192.168.1.1")}; }, true},
      {"dns 0.0.0.0", [](auto& p) { p.dns_servers.push_back(ip("0.0.0.0")); }, false},
      {"dns 127.0.0.1", [](auto& p) { p.dns_servers.push_back(ip("127.0.0.1")); }, false},
      {"dns 224.0.0.1", [](auto& p) { p.dns_servers.push_back(ip("224.0.0.1")); }, false},
      {"dns ::", [](auto& p) { p.dns_servers.push_back(ip("::")); }, false},
      {"dns ::1", [](auto& p) { p.dns_servers.push_back(ip("::1")); }, false},
      {"dns ff02::1", [](auto& p) { p.dns_servers.push_back(ip("ff02::1")); }, false},
  };
  for (const auto& c : cases) {
    // A new record for each row keeps one row's change from reaching the next.
    pipe::Profile p = valid_profile();
    c.change(p);
    const auto s = validate_wireguard_profile(p);
    // A non-fatal check, so one wrong row does not hide the results of those after it.
    EXPECT_EQ(s.ok(), c.ok) << c.what;
    if (!s.ok()) {
      EXPECT_EQ(s.code(), "invalidConfiguration") << c.what;
    }
  }
}

struct VlessCase {
  const char* what;
  std::function<void(pipe::VlessProfile&)> change;
  bool ok;
};

TEST(ValidateVlessProfile, EveryRuleAtItsBoundary) {
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253. The last label is kept at 61 so that the 254 row can add
  // one letter and still have valid labels; only the total length is then at fault.
  const std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  // The key rows differ from the WireGuard ones: the URL-safe alphabet is required and the padding
  // may be left out. 43 times "A" has a permitted length but decodes to 32 zero bytes. The row
  // with 64 letters is only 68 characters long in all, so it fails on the label limit alone.
  const VlessCase cases[] = {
      {"valid as is", [](pipe::VlessProfile&) {}, true},
      {"key 43 unpadded", [](auto& v) { v.public_key.pop_back(); }, true},
      {"key standard alphabet +", [](auto& v) { v.public_key[0] = '+'; }, false},
      {"key standard alphabet /", [](auto& v) { v.public_key[1] = '/'; }, false},
      {"key double padding", [](auto& v) { v.public_key = v.public_key.substr(0, 42) + "=="; },
       false},
      {"key zero", [](auto& v) { v.public_key = std::string(43, 'A'); }, false},
      {"key 42", [](auto& v) { v.public_key = v.public_key.substr(0, 42); }, false},
      {"server host name", [](auto& v) { v.server_address = "vless.example.com"; }, false},
      {"server private", [](auto& v) { v.server_address = "192.168.1.1"; }, false},
      {"server v6 public", [](auto& v) { v.server_address = "2606:4700::1"; }, true},
      {"port 0", [](auto& v) { v.server_port = 0; }, false},
      {"one label", [](auto& v) { v.server_name = "example"; }, false},
      {"empty label", [](auto& v) { v.server_name = "a..b"; }, false},
      {"leading hyphen", [](auto& v) { v.server_name = "-a.b"; }, false},
      {"trailing hyphen", [](auto& v) { v.server_name = "a-.b"; }, false},
      {"inner hyphen", [](auto& v) { v.server_name = "a-b.c"; }, true},
      {"underscore", [](auto& v) { v.server_name = "a_b.c"; }, false},
      {"IP literal", [](auto& v) { v.server_name = "1.2.3.4"; }, false},
      {"trailing dot", [](auto& v) { v.server_name = "example.com."; }, false},
      {"leading dot", [](auto& v) { v.server_name = ".example.com"; }, false},
      {"non-ASCII",
       [](auto& v) {
         // The literal is split because a hexadecimal escape takes in every hexadecimal digit that
         // follows; joined, the "c" of "cher" would become part of \xBC.
         v.server_name =
             "b\xC3\xBC"
             "cher.de";
       },
       false},
      {"label 63", [](auto& v) { v.server_name = std::string(63, 'a') + ".com"; }, true},
      {"label 64", [](auto& v) { v.server_name = std::string(64, 'a') + ".com"; }, false},
      {"name 253", [&](auto& v) { v.server_name = name253; }, true},
      {"name 254", [&](auto& v) { v.server_name = name253 + "d"; }, false},
      {"empty name", [](auto& v) { v.server_name.clear(); }, false},
      {"shortId upper", [](auto& v) { v.short_id = "ABCD"; }, false},
      {"shortId empty", [](auto& v) { v.short_id.clear(); }, false},
      {"shortId 16", [](auto& v) { v.short_id = "0123456789abcdef"; }, true},
      {"shortId 17", [](auto& v) { v.short_id = "0123456789abcdef0"; }, false},
      {"shortId g", [](auto& v) { v.short_id = "0g"; }, false},
      {"nil uuid", [](auto& v) { v.uuid = common::Uuid{}; }, false},
      {"flow case", [](auto& v) { v.flow = "XTLS-RPRX-VISION"; }, false},
      {"flow empty", [](auto& v) { v.flow.clear(); }, false},
      {"fingerprint case", [](auto& v) { v.fingerprint = "Chrome"; }, false},
      {"lease 0", [](auto& v) { v.lease_expires_at = 0; }, false},
  };
  for (const auto& c : cases) {
    // Starts again from the valid lease, so rows that clear or shorten a field stay independent.
    pipe::VlessProfile v = valid_vless();
    c.change(v);
    const auto s = validate_vless_profile(v);
    EXPECT_EQ(s.ok(), c.ok) << c.what;
    if (!s.ok()) {
      EXPECT_EQ(s.code(), "invalidConfiguration") << c.what;
    }
  }
}

TEST(ValidateAttempt, ChecksTheProfileThenTheKindsOwnValue) {
  // Every kind has to pass unchanged first; otherwise the refusals below could come from the
  // fixture.
  for (auto kind : {AdapterKind::wireGuardUserspace, AdapterKind::wireGuardGo,
                    AdapterKind::wireGuardNt, AdapterKind::vlessReality}) {
    EXPECT_TRUE(validate_attempt(testing::attempt_of(kind)).ok()) << adapter_kind_name(kind);
    AttemptConfig bad_profile = testing::attempt_of(kind);
    // Far above the limit of 1420. It is refused for vlessReality too, which shows that the shared
    // profile is checked whatever the kind.
    bad_profile.profile.mtu = 9000;
    EXPECT_EQ(validate_attempt(bad_profile).code(), "invalidConfiguration");
  }
  AttemptConfig go = testing::attempt_of(AdapterKind::wireGuardGo);
  // Valid Base64 of 32 zero bytes, so length and alphabet are fine and only the rule against an
  // all-zero key can refuse it.
  go.private_key = common::SecretString("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_FALSE(validate_attempt(go).ok());

  AttemptConfig nt = testing::attempt_of(AdapterKind::wireGuardNt);
  // An ordinary interface name in place of one of our own: the NT kind may only be given an
  // adapter that is recognised as ours.
  nt.nt_adapter_name = "Ethernet";
  EXPECT_FALSE(validate_attempt(nt).ok());
  // The NT kind carries no private key of its own here; an empty one is not looked at.
  EXPECT_TRUE(testing::attempt_of(AdapterKind::wireGuardNt).private_key.empty());

  AttemptConfig vless = testing::attempt_of(AdapterKind::vlessReality);
  // Well-formed text but not the one accepted flow, which shows that the lease's own checks are
  // reached from here.
  vless.vless->flow = "none";
  EXPECT_FALSE(validate_attempt(vless).ok());
  // Now the lease is gone while the kind stays vlessReality; that must be refused before anything
  // reads it.
  vless.vless.reset();
  EXPECT_FALSE(validate_attempt(vless).ok());
}

TEST(AttemptServerAddress, TheVlessServerForVlessElseTheEndpoint) {
  // Both fixtures carry a profile endpoint, and the two expected addresses differ, so a mix-up of
  // the two sources would show.
  EXPECT_EQ(*attempt_server_address(testing::attempt_of(AdapterKind::wireGuardNt)),
            ip("45.83.220.17"));
  EXPECT_EQ(*attempt_server_address(testing::attempt_of(AdapterKind::vlessReality)),
            ip("45.83.221.5"));
  AttemptConfig v6 = testing::attempt_of(AdapterKind::wireGuardUserspace);
  // Another spelling of 2606:4700::1. The result is a parsed address, so the leading zeros make no
  // difference to the comparison.
  v6.profile.endpoint_address = "2606:4700::0001";
  EXPECT_EQ(*attempt_server_address(v6), ip("2606:4700::1"));
  // The trailing space is not trimmed: the whole text has to be the literal, and anything else
  // gives an error instead of an address.
  v6.profile.endpoint_address = "2606:4700::1 ";
  EXPECT_EQ(attempt_server_address(v6).code(), "invalidConfiguration");
}

}  // namespace
}  // namespace ovrim::connection

/*
 * Checks that a "set" body becomes a UapiSet with its values in place, and that a bad body is
 * refused with an error that names the key at fault. One test reads a full device with a peer, one
 * runs a table of bad bodies, and one covers peer flags and the empty line that ends the
 * operation. They share two constant keys and no changing state.
 */
#include "engine/wireguard/uapi.hpp"

#include <gtest/gtest.h>

#include "engine/wireguard/test_hex.hpp"

namespace ovrim::engine::wireguard {
namespace {

const std::string kKeyA = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
const std::string kKeyB = "c6fac5cb23d6e9d0a4f0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6";

TEST(Uapi, ReadsADeviceWithOnePeerInOrder) {
  const std::string text =
      "private_key=" + kKeyA + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n" +
      "public_key=" + kKeyB + "\npreshared_key=" + kKeyA +
      "\nendpoint=[2001:db8::1]:443\nreplace_allowed_ips=true\n"
      "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n"
      "protocol_version=1\n\n";
  auto set = parse_uapi_set(text);
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_TRUE(set->private_key);
  EXPECT_EQ(test::hex(set->private_key->view()), kKeyA);
  EXPECT_EQ(set->listen_port, 51820);
  // An unset optional compares unequal to 0u, so this also shows that fwmark=0 is kept as a value
  // and not read as absent.
  EXPECT_EQ(set->fwmark, 0u);
  EXPECT_TRUE(set->replace_peers);
  ASSERT_EQ(set->peers.size(), 1u);
  const auto& p = set->peers[0];
  EXPECT_EQ(test::hex(p.public_key), kKeyB);
  ASSERT_TRUE(p.preshared_key);
  ASSERT_TRUE(p.endpoint);
  EXPECT_EQ(common::format_ip(p.endpoint->address), "2001:db8::1");
  EXPECT_EQ(p.endpoint->port, 443);
  EXPECT_TRUE(p.replace_allowed_ips);
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(format_prefix(p.allowed_ips[1]), "::/0");
  EXPECT_EQ(p.persistent_keepalive, 25);
}

TEST(Uapi, RefusesBadLinesWithoutEchoingValues) {
  const std::string peer = "public_key=" + kKeyB + "\n";
  // Each text is paired with the key its error must name. substr(2) leaves 62 digits, the trailing
  // g keeps 64 characters but spoils one digit, and 65536 is one above the 16-bit maximum.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"private_key=" + kKeyA.substr(2) + "\n", "private_key"},
      {"private_key=" + kKeyA.substr(0, 63) + "g\n", "private_key"},
      {"listen_port=65536\n", "listen_port"},
      {"listen_port=-1\n", "listen_port"},
      {"replace_peers=false\n", "replace_peers"},
      {"bogus=1\n", "bogus"},
      {"allowed_ip=10.0.0.0/8\n", "allowed_ip"},  // a peer key before a device key
      {peer + "endpoint=192.0.2.1\n", "endpoint"},
      {peer + "endpoint=2001:db8::1:443\n", "endpoint"},
      {peer + "endpoint=host.example:443\n", "endpoint"},
      {peer + "allowed_ip=10.0.0.0/33\n", "allowed_ip"},
      {peer + "persistent_keepalive_interval=70000\n", "persistent_keepalive_interval"},
      {peer + "protocol_version=2\n", "protocol_version"},
      {"listen_port=1", ""},  // no line feed
      {"=1\n", ""},
  };
  for (const auto& [text, key] : cases) {
    auto set = parse_uapi_set(text);
    ASSERT_FALSE(set) << text;
    // An empty key marks a body whose error has no key to look for.
    if (!key.empty()) {
      EXPECT_NE(set.error().text().find(key), std::string::npos) << text;
    }
    EXPECT_EQ(set.error().text().find(kKeyA.substr(0, 16)), std::string::npos) << text;
  }
}

TEST(Uapi, PeerFlagsAndAnEmptyLineEndTheOperation) {
  // The table above has bogus refused, so success here means that reading stopped at the empty
  // line.
  auto set = parse_uapi_set("public_key=" + kKeyB + "\nremove=true\npublic_key=" + kKeyA +
                            "\nupdate_only=true\n\nbogus=ignored-after-the-end\n");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->peers.size(), 2u);
  EXPECT_TRUE(set->peers[0].remove);
  EXPECT_TRUE(set->peers[1].update_only);
}

}  // namespace
}  // namespace ovrim::engine::wireguard

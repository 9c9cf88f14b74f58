/*
 * Reads sample documents that must be accepted and checks the values they yield, then exchanges
 * one piece of their text at a time and expects a refusal. The edits are made on the raw JSON
 * text, so parsing, key checks and value checks all take part. The refusal tests ask only whether
 * reading fails, not which error comes back. They therefore rely on the accepting tests, which
 * show that the unedited text is read, so a refusal can be put down to the edit.
 */
#include "engine/core/config_reader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/core/test_samples.hpp"

namespace ovrim::engine {
namespace {

// Exchanges the first occurrence only. When `from` is missing, the test is marked as failed and
// the text comes back unchanged, so an edit that no longer fits the sample is reported as such.
// EXPECT is used because gtest's ASSERT macros need a function returning void.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "sample lacks " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ConfigReader, ReadsTheServiceDocument) {
  auto options = read_options(test::sample_document());
  // Stops here on failure, since the lines below dereference `options`. The size checks before
  // indexing are ASSERTs for the same reason.
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_TRUE(options->log_disabled);
  ASSERT_EQ(options->inbounds.size(), 1u);
  const auto& tun = options->inbounds[0];
  EXPECT_EQ(tun.interface_name, "OvrimVPN 0123456789ab");
  EXPECT_EQ(tun.mtu, 1420u);
  ASSERT_EQ(tun.address.size(), 2u);
  EXPECT_EQ(format_prefix(tun.address[0]), "172.31.254.1/30") << "the interface's own address";
  EXPECT_EQ(format_prefix(tun.address[1]), "fd7e:6f76:7269:6dff::1/126");
  EXPECT_EQ(tun.route_exclude_address.size(), 7u + 18u + 3u + 9u);
  ASSERT_EQ(options->dns.servers.size(), 5u);
  EXPECT_EQ(options->dns.servers[0].type, "udp");
  EXPECT_EQ(common::format_ip(options->dns.servers[3].server), "2606:4700:4700::1111");
  ASSERT_EQ(options->dns.rules.size(), 6u);
  // Query types are written as names in the document and held as numbers. The comparison also
  // fixes their order, with 65 ahead of 64, so a reader that sorted them would fail here.
  EXPECT_EQ(options->dns.rules[0].query_type, (std::vector<std::uint16_t>{28, 65, 64}));
  EXPECT_TRUE(options->dns.rules[1].disable_cache);
  EXPECT_EQ(options->dns.cache_capacity, 4096u);
  ASSERT_EQ(options->outbounds.size(), 3u);
  EXPECT_EQ(common::format_ip(*options->outbounds[2].direct.inet6_bind_address), "fd00:70::2");
  ASSERT_EQ(options->route.rules.size(), 12u);
  const auto& sniff = options->route.rules[9].action;
  EXPECT_EQ(sniff.action, "sniff");
  EXPECT_EQ(sniff.timeout, std::chrono::milliseconds(300));
  // The NAT64 forms are read from their written text, "64:ff9b::0:0/104" included.
  const auto& non_public = options->route.rules[1].rules[1].ip_cidr;
  ASSERT_EQ(non_public.size(), 29u);
  EXPECT_EQ(format_prefix(non_public[13]), "64:ff9b::/104");
  EXPECT_EQ(format_prefix(non_public[25]), "64:ff9b::e000:0/99");
  // Reaches a rule inside a logical rule inside another logical rule, which shows that nesting is
  // followed and that `invert` is kept on an inner rule.
  EXPECT_TRUE(options->route.rules[1].rules[2].rules[1].invert);
  ASSERT_EQ(options->route.rule_set.size(), 5u);
  EXPECT_EQ(options->route.rule_set[4].type, "inline");
  EXPECT_EQ(options->controller.listen_port, 47000);
  EXPECT_EQ(options->controller.secret.view(), test::kSampleSecret);
}

// One edit of the sample document: `from` must occur in it, and its first occurrence becomes `to`.
// `what` only labels the failure message.
struct Refusal {
  const char* what;
  const char* from;
  const char* to;
};

class ConfigRefusal : public ::testing::TestWithParam<Refusal> {};

// Each row starts from a fresh copy of the sample, so the edits do not add up.
TEST_P(ConfigRefusal, RefusesTheDocument) {
  const auto& p = GetParam();
  const std::string text = replace_once(test::sample_document(), p.from, p.to);
  auto options = read_options(text);
  EXPECT_FALSE(options) << p.what;
}

// Where a row needs a certain place in the document, `from` carries enough neighbouring text to
// find it. Several rows sit just past a limit: port 65536 is one above the largest 16-bit value,
// and IP version 5 is below the upper bound of 6, so only the check for exactly 4 or 6 catches it.
// The row with an action in a sub-rule uses a valid action, because what is refused is its place.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRefusal,
    ::testing::Values(
        Refusal{"unknown root key", R"("log":{)", R"("logs":{},"log":{)"},
        Refusal{"private back-end key left in", R"("log":{)",
                R"("ovrim_wireguard_backend":"x","log":{)"},
        Refusal{"unknown log key", R"("disabled":true})", R"("disabled":true,"level":"x"})"},
        Refusal{"unknown DNS server key", R"("server":"10.64.0.1")",
                R"("server":"10.64.0.1","port":53)"},
        Refusal{"DNS server not an address", R"("server":"10.64.0.1")",
                R"("server":"dns.example")"},
        Refusal{"DNS server type", R"("type":"udp")", R"("type":"https")"},
        Refusal{"unknown query type", R"("SVCB")", R"("SVCBX")"},
        Refusal{"unknown rcode", R"("rcode":"NOERROR")", R"("rcode":"OK")"},
        Refusal{"predefined answer list", R"("rcode":"NOERROR")",
                R"("rcode":"NOERROR","answer":[])"},
        Refusal{"mtu as text", R"("mtu":1420)", R"("mtu":"1420")"},
        Refusal{"mtu as fraction", R"("mtu":1420)", R"("mtu":1420.5)"},
        Refusal{"negative mtu", R"("mtu":1420)", R"("mtu":-1)"},
        Refusal{"bad exclusion block", R"("172.16.0.0/13")", R"("172.16.0.0/33")"},
        Refusal{"exclusion without length", R"("172.16.0.0/13")", R"("172.16.0.0")"},
        Refusal{"inbound type", R"("type":"tun")", R"("type":"mixed")"},
        Refusal{"dns mode", R"("dns_mode":"hijack")", R"("dns_mode":"redirect")"},
        Refusal{"bind address of the other family", R"("inet4_bind_address":"10.70.0.2")",
                R"("inet4_bind_address":"fd00::2")"},
        Refusal{"unknown outbound type", R"("tag":"physical","type":"direct")",
                R"("tag":"physical","type":"socks")"},
        Refusal{"unknown route rule item", R"({"action":"hijack-dns","port":53})",
                R"({"action":"hijack-dns","network":"udp","port":53})"},
        Refusal{"port out of range", R"({"action":"hijack-dns","port":53})",
                R"({"action":"hijack-dns","port":65536})"},
        Refusal{"ip version 5", R"({"ip_version":4})", R"({"ip_version":5})"},
        Refusal{"action in a sub-rule", R"({"ip_version":4})",
                R"({"ip_version":4,"action":"route"})"},
        Refusal{"unknown action", R"("action":"hijack-dns")", R"("action":"bypass")"},
        Refusal{"route without outbound", R"("action":"route","outbound":"physical",)",
                R"("action":"route",)"},
        Refusal{"no_drop on a route", R"("action":"route","outbound":"physical")",
                R"("action":"route","no_drop":true,"outbound":"physical")"},
        Refusal{"unknown sniffer", R"("sniffer":["tls","http","quic"])",
                R"("sniffer":["tls","ssh"])"},
        Refusal{"timeout without unit", R"("timeout":"300ms")", R"("timeout":"300")"},
        Refusal{"logical mode", R"("mode":"or")", R"("mode":"xor")"},
        Refusal{"rule-set format", R"("format":"source","path":"@ROUTING@/apps.json")",
                R"("format":"binary","path":"@ROUTING@/apps.json")"},
        Refusal{"rule-set type", R"("tag":"overlay-daemons","type":"inline")",
                R"("tag":"overlay-daemons","type":"remote")"},
        Refusal{"controller beyond loopback", R"("127.0.0.1:47000")", R"("0.0.0.0:47000")"},
        Refusal{"controller without port", R"("127.0.0.1:47000")", R"("127.0.0.1")"},
        Refusal{"controller option", R"("access_control_allow_private_network":false)",
                R"("access_control_allow_private_network":false,"external_ui":"ui")"},
        Refusal{"reverse mapping", R"("reverse_mapping":false)", R"("reverse_mapping":true)"},
        Refusal{"duplicate key", R"("final":"vpn-dns")", R"("final":"vpn-dns","final":"vpn")"},
        Refusal{"not JSON", R"("log":{)", R"("log":{{)"}));

TEST(ConfigReader, RefusesDocumentsThatAreNotObjects) {
  // The first three texts are valid JSON of another type; the empty text and the two objects in a
  // row are not a single JSON document.
  for (const char* text : {"null", "[]", "\"x\"", "", "{} {}"}) {
    EXPECT_FALSE(read_options(std::string_view(text))) << text;
  }
  // An empty object is accepted, so no section is mandatory at the root. The tunnel tests below
  // depend on this when they wrap a single section.
  EXPECT_TRUE(read_options(std::string_view("{}")));
}

// The tunnel outbound for VLESS over REALITY and the WireGuard endpoint, as the service writes
// them, and what the reader refuses in them.
constexpr std::string_view kVless =
    R"({"bind_interface":"Ethernet","flow":"xtls-rprx-vision","packet_encoding":"xudp",)"
    R"("server":"203.0.113.9","server_port":443,"tag":"vpn","tls":{"enabled":true,)"
    R"("reality":{"enabled":true,"public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"
    R"("short_id":"0123abcd"},"server_name":"www.example.com","utls":{"enabled":true,)"
    R"("fingerprint":"chrome"}},"type":"vless","uuid":"0f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b"})";
// The edits below match this text literally, so spacing and key order matter. The endpoint's own
// `address` is a list while the peer's is a plain text, which lets an edit of the peer's address
// find the right one.
constexpr std::string_view kWireGuard =
    R"({"address":["10.70.0.2/32","fd00:70::2/128"],"bind_interface":"Ethernet","mtu":1420,)"
    R"("peers":[{"address":"203.0.113.9","allowed_ips":["0.0.0.0/0","::/0"],"port":51820,)"
    R"("persistent_keepalive_interval":25,"public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}],)"
    R"("private_key":"HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4=","system":false,"tag":"vpn",)"
    R"("type":"wireguard"})";

TEST(ConfigReader, ReadsTheOtherTunnels) {
  auto vless = read_options(R"({"outbounds":[)" + std::string(kVless) + "]}");
  ASSERT_TRUE(vless) << vless.error().text();
  EXPECT_EQ(vless->outbounds[0].vless.reality_short_id, "0123abcd");
  auto wg = read_options(R"({"endpoints":[)" + std::string(kWireGuard) + "]}");
  ASSERT_TRUE(wg) << wg.error().text();
  EXPECT_EQ(wg->endpoints[0].peers[0].port, 51820);
  // `listen_port` is optional: the endpoint was read without it above, and here it is added ahead
  // of `mtu`.
  auto with_port = read_options(
      R"({"endpoints":[)" +
      replace_once(std::string(kWireGuard), R"("mtu":1420)", R"("listen_port":40000,"mtu":1420)") +
      "]}");
  ASSERT_TRUE(with_port) << with_port.error().text();
  EXPECT_EQ(with_port->endpoints[0].listen_port, 40000);
}

TEST(ConfigReader, RefusesFlawsInTheTunnels) {
  // Each entry is a label followed by the text to find and its replacement. The public key has 43
  // Base64 characters, enough for 32 bytes; the edit leaves 42, which carry 252 bits and so only
  // 31 whole bytes. The short id gets a "z", which is no hexadecimal digit, and the UUID keeps its
  // digits but loses its hyphens.
  const std::vector<std::pair<std::string_view, std::pair<const char*, const char*>>> vless = {
      {"uuid", {"0f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b", "0f1e2d3c4b5a49788a9b0c1d2e3f4a5b"}},
      {"key of 31 bytes", {"GxwdHh8\"", "GxwdHg\""}},
      {"short id", {"0123abcd", "0123abcz"}},
      {"flow", {"xtls-rprx-vision", "xtls-rprx-direct"}},
      {"port 0", {"\"server_port\":443", "\"server_port\":0"}},
      {"unknown tls key",
       {"\"enabled\":true,\"reality\"", "\"enabled\":true,\"alpn\":[],\"reality\""}},
  };
  for (const auto& [what, edit] : vless) {
    const auto text = replace_once(std::string(kVless), edit.first, edit.second);
    auto read = read_options(R"({"outbounds":[)" + text + "]}");
    EXPECT_FALSE(read) << what;
  }
  // The private key loses only its final "=", so padding is required here, while the REALITY key
  // above is written without it. The peer's address must be an IP address, not a host name. Port 0
  // is refused for a peer although it fits 16 bits.
  const std::vector<std::pair<std::string_view, std::pair<const char*, const char*>>> wg = {
      {"pre-shared key", {"\"port\":51820", "\"port\":51820,\"pre_shared_key\":\"x\""}},
      {"peer port 0", {"\"port\":51820", "\"port\":0"}},
      {"peer host name", {"\"address\":\"203.0.113.9\"", "\"address\":\"vpn.example\""}},
      {"private key not Base64", {"Ojs8PT4=", "Ojs8PT4"}},
      {"listen port out of range", {"\"mtu\":1420", "\"listen_port\":65536,\"mtu\":1420"}},
      {"endpoint name", {"\"system\":false", "\"system\":false,\"name\":\"wg0\""}},
  };
  for (const auto& [what, edit] : wg) {
    const auto text = replace_once(std::string(kWireGuard), edit.first, edit.second);
    EXPECT_FALSE(read_options(R"({"endpoints":[)" + text + "]}")) << what;
  }
}

// Every document the service's configuration builder writes is read as it is.
TEST(ConfigReader, ReadsTheBuildersGoldenDocuments) {
  for (const auto& [name, text] : test::golden_documents()) {
    // An empty text would be refused by the reader anyway; checking first reports the missing file
    // instead of a parse error.
    ASSERT_FALSE(text.empty()) << name << " missing (is OVRIM_SOURCE_DIR set?)";
    auto options = read_options(text);
    EXPECT_TRUE(options) << name << ": " << (options ? "" : options.error().text());
  }
}

}  // namespace
}  // namespace ovrim::engine

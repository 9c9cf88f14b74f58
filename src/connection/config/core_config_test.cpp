/*
 * Checks build_core_config from the outside: whole documents against golden files, then the entry
 * checks and the values that are derived rather than copied. Each test starts from the fixtures'
 * valid attempt and context, changes what it is about, and reads the result through the small
 * lookup helpers or as serialised text. The TUN name is fresh in each build, so whole documents
 * are compared only after golden_form has put a fixed name in its place. Array positions matter:
 * the tests reach the inbound, the VLESS outbound and single rules by index.
 */
#include "connection/config/core_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string>

#include "connection/config/address_lists.hpp"
#include "connection/config/document_json.hpp"
#include "connection/config/test_fixtures.hpp"

namespace ovrim::connection {
namespace {

namespace json = common::json;
using testing::attempt_of;
using testing::valid_context;

constexpr AdapterKind kAllKinds[] = {AdapterKind::wireGuardUserspace, AdapterKind::wireGuardGo,
                                     AdapterKind::wireGuardNt, AdapterKind::vlessReality};

// Gives write access to a member. A missing key throws, which fails the running test with the
// key's name instead of dereferencing nothing.
json::Value& member(json::Value& object, std::string_view key) {
  for (auto& m : object.as_object()) {
    if (m.key_view() == key) return m.value;
  }
  throw std::runtime_error("no member " + std::string(key));
}

// The member must exist, because the result of find is dereferenced unchecked.
const json::Value& at(const json::Value& v, std::string_view key) { return *v.find(key); }

std::string text_of(const json::Value& document) {
  const common::SecretBytes bytes = serialize_document(document);
  return std::string(common::as_text(bytes));
}

// Returns a copy, so the name stays usable after the document has been moved into golden_form.
std::string interface_name(json::Value& document) {
  return std::string(
      member(document, "inbounds").as_array()[0].find("interface_name")->as_string());
}

// The document's text with the random TUN name replaced by the one the golden files hold.
std::string golden_form(json::Value document) {
  // The document came in by value, so the caller's copy keeps its own name unless it was moved in.
  set_member(member(document, "inbounds").as_array()[0], "interface_name",
             doc::text(testing::kGoldenInterfaceName));
  return text_of(document);
}

// The file is picked by kind and IPv6 choice, its name ending in "-ipv6.json" or "-ipv4.json".
std::string golden_file(AdapterKind kind, bool ipv6) {
  const auto file = testing::source_dir() / "src/connection/config/testdata" /
                    ("core-config-" + std::string(adapter_kind_name(kind)) +
                     (ipv6 ? "-ipv6" : "-ipv4") + ".json");
  std::string text = testing::read_text(file);
#ifdef _WIN32
  // The golden files hold the Linux form of the rule-file paths.
  const std::string linux_folder = "/ovrim-root/ProgramData/OvrimVPN/routing/";
  // Four backslashes in this literal are two in the text, which is how JSON writes a single one.
  const std::string windows_folder = "C:\\\\ProgramData\\\\OvrimVPN\\\\routing\\\\";
  // Searching from the start each time still ends, because the replacement does not contain the
  // Linux folder.
  for (auto at = text.find(linux_folder); at != std::string::npos; at = text.find(linux_folder)) {
    text.replace(at, linux_folder.size(), windows_folder);
  }
#endif
  return text;
}

// Four kinds with and without IPv6 give eight documents. The emptiness check stops the test with a
// clear message when a golden file is absent, before a long text comparison.
TEST(BuildCoreConfig, GoldenDocumentForEveryKindAndIpv6Choice) {
  for (AdapterKind kind : kAllKinds) {
    for (bool ipv6 : {false, true}) {
      auto document = build_core_config(attempt_of(kind), valid_context(), ipv6);
      ASSERT_TRUE(document.ok()) << document.code();
      const std::string expected = golden_file(kind, ipv6);
      ASSERT_FALSE(expected.empty()) << "golden file missing";
      EXPECT_EQ(golden_form(std::move(*document)), expected)
          << adapter_kind_name(kind) << (ipv6 ? " ipv6" : " ipv4");
    }
  }
}

TEST(BuildCoreConfig, TwoBuildsDifferOnlyInTheFreshInterfaceName) {
  auto first = build_core_config(attempt_of(AdapterKind::wireGuardGo), valid_context(), true);
  auto second = build_core_config(attempt_of(AdapterKind::wireGuardGo), valid_context(), true);
  ASSERT_TRUE(first.ok() && second.ok());
  // Both names are read before the documents are moved from below.
  const std::string a = interface_name(*first);
  const std::string b = interface_name(*second);
  EXPECT_TRUE(std::regex_match(a, std::regex("OvrimVPN [0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(golden_form(std::move(*first)), golden_form(std::move(*second)));
}

// Each row applies one change to fresh valid inputs and names the error code expected. Rows with
// two faults show which check runs first.
TEST(BuildCoreConfig, EntryChecksInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(CoreConfigContext&, AttemptConfig&)> change;
    const char* code;  // nullptr: accepted
  };
  // Limits are tested on both sides: 256 and 257 bytes, ports 1023 and 1024, secrets of 42 and 43
  // characters. The tunnel-name rows use other letter cases to show that case is ignored. The
  // zero-byte row passes the length 9 (5 + 1 + 3), since the literal alone would end at the zero
  // and give the acceptable name "Ether".
  const Case cases[] = {
      {"uplink named like our tunnel",
       [](auto& c, auto&) { c.uplink_interface = "OvrimVPN 0123456789AB"; }, "routingFailed"},
      {"uplink is the product word", [](auto& c, auto&) { c.uplink_interface = "ovrimVPN"; },
       "routingFailed"},
      {"tunnel name wins over a bad port",
       [](auto& c, auto&) {
         c.uplink_interface = "OVRIMVPN";
         // Port 80 alone would give invalidConfiguration, as port 1023 does below. Getting
         // routingFailed proves the name is checked first.
         c.controller_port = 80;
       },
       "routingFailed"},
      {"empty uplink", [](auto& c, auto&) { c.uplink_interface.clear(); }, "invalidConfiguration"},
      {"uplink 256 bytes", [](auto& c, auto&) { c.uplink_interface = std::string(256, 'e'); },
       nullptr},
      {"uplink 257 bytes", [](auto& c, auto&) { c.uplink_interface = std::string(257, 'e'); },
       "invalidConfiguration"},
      {"uplink with a zero byte",
       [](auto& c, auto&) { c.uplink_interface = std::string("Ether\0net", 9); },
       "invalidConfiguration"},
      {"port 1023", [](auto& c, auto&) { c.controller_port = 1023; }, "invalidConfiguration"},
      {"port 1024", [](auto& c, auto&) { c.controller_port = 1024; }, nullptr},
      {"secret 42",
       [](auto& c, auto&) {
         // One character short of the fixture's secret, which the next row leaves unchanged and
         // expects to be accepted.
         c.controller_secret = common::SecretString(testing::kSecret.substr(0, 42));
       },
       "invalidConfiguration"},
      {"secret 43", [](auto&, auto&) {}, nullptr},
      {"attempt refused", [](auto&, auto& a) { a.profile.mtu = 1279; }, "invalidConfiguration"},
  };
  for (const auto& c : cases) {
    // Built anew for every row, so one row's change cannot leak into the next.
    CoreConfigContext context = valid_context();
    AttemptConfig attempt = attempt_of(AdapterKind::wireGuardUserspace);
    c.change(context, attempt);
    const auto document = build_core_config(attempt, context, true);
    if (c.code == nullptr) {
      EXPECT_TRUE(document.ok()) << c.what;
    } else {
      EXPECT_FALSE(document.ok()) << c.what;
      // The code is read only from a failed result; the expectation above does not stop the test
      // by itself.
      if (!document.ok()) {
        EXPECT_EQ(document.code(), c.code) << c.what;
      }
    }
  }
}

// Only chosen sections are searched, because other parts keep IPv6 text in either case, such as
// the peer's "::/0" in the WireGuard endpoint.
TEST(BuildCoreConfig, WithoutIpv6NoIpv6TextWhereTheTunnelWouldCarryIt) {
  for (AdapterKind kind : kAllKinds) {
    auto document = build_core_config(attempt_of(kind), valid_context(), false);
    ASSERT_TRUE(document.ok());
    const json::Value& inbound = at(*document, "inbounds").as_array()[0];
    const json::Value& dns = at(*document, "dns");
    // The sections are joined into one text so that a single search for "::", the mark of a
    // shortened IPv6 address, covers them together. Route rule 0 is the resolver hijack, whose
    // IPv6 prefix must be gone.
    const std::string tunnel_side = text_of(at(inbound, "address")) +
                                    text_of(at(inbound, "dns_address")) +
                                    text_of(at(inbound, "route_exclude_address")) +
                                    text_of(at(at(*document, "route"), "rules").as_array()[0]) +
                                    text_of(at(dns, "servers")) + text_of(at(dns, "rules"));
    EXPECT_EQ(tunnel_side.find("::"), std::string::npos) << adapter_kind_name(kind) << tunnel_side;
    // The first DNS rule refuses AAAA for every name.
    EXPECT_EQ(text_of(at(dns, "rules").as_array()[0]),
              R"({"action":"predefined","query_type":["AAAA"],"rcode":"NOERROR"})");
    // Route rule 1 keeps its IPv6 parts.
    EXPECT_NE(text_of(at(at(*document, "route"), "rules").as_array()[1]).find("2000::/3"),
              std::string::npos);
  }
}

// The server's own address must stay out of the tunnel that is carried to it. The entry is a
// single-host prefix in normal form, so "2606:4700:0::0010" becomes "2606:4700::10/128", and an
// IPv6 server adds nothing when IPv6 is off.
TEST(BuildCoreConfig, VlessServerJoinsTheExclusionsOnceAndIpv6OnlyWithIpv6) {
  struct Case {
    std::string_view server;
    bool ipv6;
    std::string_view entry;  // empty: none added
  };
  const Case cases[] = {{"45.83.221.5", false, "45.83.221.5/32"},
                        {"45.83.221.5", true, "45.83.221.5/32"},
                        {"2606:4700:0::0010", false, ""},
                        {"2606:4700:0::0010", true, "2606:4700::10/128"}};
  for (const auto& c : cases) {
    AttemptConfig attempt = attempt_of(AdapterKind::vlessReality);
    attempt.vless->server_address = std::string(c.server);
    auto document = build_core_config(attempt, valid_context(), c.ipv6);
    ASSERT_TRUE(document.ok());
    const auto& list =
        at(at(*document, "inbounds").as_array()[0], "route_exclude_address").as_array();
    // The fixed list for this IPv6 choice, plus one when an entry is due. A second copy of the
    // server would make the size wrong, and the new entry is expected last.
    const auto expected = route_exclusion_list(c.ipv6).size() + (c.entry.empty() ? 0 : 1);
    ASSERT_EQ(list.size(), expected) << c.server;
    if (!c.entry.empty()) {
      EXPECT_EQ(list.back().as_string(), c.entry);
    }
    // The outbound keeps the server text as received.
    EXPECT_EQ(at(at(*document, "outbounds").as_array()[2], "server").as_string(), c.server);
  }
}

// Runs once with the fixture's key as it stands and once cut to 43 characters. Both must give the
// same 43, so padding is removed when present and nothing else is lost.
TEST(BuildCoreConfig, RealityKeyLosesItsPaddingOnly) {
  for (std::string_view key : {testing::kRealityKey, testing::kRealityKey.substr(0, 43)}) {
    AttemptConfig attempt = attempt_of(AdapterKind::vlessReality);
    attempt.vless->public_key = std::string(key);
    auto document = build_core_config(attempt, valid_context(), false);
    ASSERT_TRUE(document.ok());
    // Index 2 is the VLESS outbound, after the two direct ones.
    const json::Value& reality = at(at(at(*document, "outbounds").as_array()[2], "tls"), "reality");
    EXPECT_EQ(at(reality, "public_key").as_string(), testing::kRealityKey.substr(0, 43));
  }
}

TEST(BuildCoreConfig, TunnelDnsServerIsTheFirstIpv4ElseTheFirstEntry) {
  struct Case {
    std::vector<std::string_view> servers;
    std::string_view chosen;
  };
  const Case cases[] = {{{"2606:4700::1111", "9.9.9.9", "1.1.1.1"}, "9.9.9.9"},
                        {{"2606:4700:0:0::1111", "2001:4860::8888"}, "2606:4700::1111"}};
  for (const auto& c : cases) {
    AttemptConfig attempt = attempt_of(AdapterKind::wireGuardUserspace);
    attempt.profile.dns_servers.clear();
    for (auto s : c.servers) attempt.profile.dns_servers.push_back(testing::ip(s));
    auto document = build_core_config(attempt, valid_context(), false);
    ASSERT_TRUE(document.ok());
    EXPECT_EQ(at(at(at(*document, "dns"), "servers").as_array()[0], "server").as_string(),
              c.chosen);
  }
}

// Members set after the build must land where sorting would have put them.
TEST(BuildCoreConfig, LaterAdditionsLandInByteOrder) {
  auto document = build_core_config(attempt_of(AdapterKind::wireGuardGo), valid_context(), false);
  ASSERT_TRUE(document.ok());
  set_member(*document, "ovrim_wireguard_backend", doc::text("first"));
  // The second call replaces the value of the first, which the search for "first" below confirms.
  set_member(*document, "ovrim_wireguard_backend", doc::text(kLegacyBackendToken));
  set_member(member(*document, "endpoints").as_array()[0], "listen_port", doc::number(51000));
  const std::string text = text_of(*document);
  // "ovrim_wireguard_backend" sorts after "outbounds", whose closing bracket starts this pattern,
  // and before "route".
  EXPECT_NE(text.find(R"(],"ovrim_wireguard_backend":"wireguard-legacy","route":{)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("bind_interface":"Ethernet 2","listen_port":51000,"mtu":1380,)"),
            std::string::npos);
  EXPECT_EQ(text.find("first"), std::string::npos);
  // The text reads back under the strict reader.
  EXPECT_TRUE(json::parse(text).ok());
}

}  // namespace
}  // namespace ovrim::connection

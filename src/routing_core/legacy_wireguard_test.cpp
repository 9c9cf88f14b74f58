/*
 * Tests the legacy path from configuration text to rewritten text, with a fake in place of the
 * device. Most cases pass a full document to `alternative_wireguard` and then look at three
 * things: the returned text or error, the request the fake recorded, and its start and close
 * counts. The refusal cases start from one accepted endpoint and change a single fragment, so each
 * failure has one cause.
 */
#include "routing_core/legacy_wireguard.hpp"

#include <gtest/gtest.h>

#include "routing_core/failure_stages.hpp"

namespace ovrim::routing_core {
namespace {

// The WireGuard endpoint as the service writes it (keys: 32 bytes each).
const std::string kEndpoint =
    R"({"address":["10.66.0.7/32","fd00:6f76:1::7/128"],"bind_interface":"Ethernet 2","mtu":1380,)"
    R"("peers":[{"address":"45.83.220.17","allowed_ips":["0.0.0.0/0","::/0"],)"
    R"("persistent_keepalive_interval":25,"port":51820,)"
    R"("public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="}],)"
    R"("private_key":"ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=","system":false,"tag":"vpn",)"
    R"("type":"wireguard"})";

// `extra` is placed directly before "endpoints", so a non-empty value has to end with its own
// comma. The outbound tagged "physical" is there for the tests of order and of clashing tags.
std::string document(const std::string& endpoint, const std::string& extra = "") {
  return R"({)" + extra + R"("endpoints":[)" + endpoint +
         R"(],"outbounds":[{"bind_interface":"Ethernet 2","tag":"physical","type":"direct"}]})";
}

// Changes the first match only and fails the test when there is none, so a row with a stale
// pattern cannot pass by testing the unchanged endpoint.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// "tag" with a value of n bytes.
std::string tag_of(std::size_t n) {
  std::string member(R"("tag":")");
  member.append(n, 't');
  member += '"';
  return member;
}

// Records what it was asked to start and counts starts and closes. Its sessions point back to it,
// so it has to outlive them.
class FakeDevice final : public LegacyDevice {
 public:
  engine::Outcome<AlternativeSession> start(LegacyDeviceRequest r) override {
    ++starts;
    request_name = r.adapter_name;
    configuration = std::string(r.configuration.view());
    if (fail_with) return *fail_with;
    // A non-empty `name` makes the session report a different adapter from the one requested.
    return AlternativeSession{name.empty() ? r.adapter_name : name, [this] { ++closes; }};
  }
  int starts = 0;
  int closes = 0;
  std::string name;
  std::string request_name;
  std::string configuration;
  std::optional<engine::Error> fail_with;
};

struct Legacy : ::testing::Test {
  // Declared before `start`, which binds a reference to it.
  FakeDevice device;
  // The digits 1234 lie above the low 48 bits and must not show up in the name; 0123456789ab must.
  LegacyStart start{device, nullptr, [] { return std::int64_t{0x1234'0123456789ab}; }};

  engine::Outcome<SelectedConfiguration> run(const std::string& text) {
    return alternative_wireguard(text, start);
  }
};

TEST_F(Legacy, RewritesTheEndpointIntoADirectOutboundBoundToTheAdapter) {
  auto out = run(document(kEndpoint, R"("log":{"disabled":true},)"));
  ASSERT_TRUE(out);
  // The whole text is compared, so this also fixes the order of members: what was there keeps its
  // place, and the new outbound goes last under the endpoint's old tag, with the addresses
  // stripped of their prefix lengths.
  EXPECT_EQ(
      common::as_text(out->text),
      R"({"log":{"disabled":true},"endpoints":[],"outbounds":[{"bind_interface":"Ethernet 2",)"
      R"("tag":"physical","type":"direct"},{"type":"direct","tag":"vpn",)"
      R"("bind_interface":"OvrimVPN 0123456789ab","inet4_bind_address":"10.66.0.7",)"
      R"("inet6_bind_address":"fd00:6f76:1::7"}]})");
  EXPECT_EQ(device.request_name, "OvrimVPN 0123456789ab");
  // The keys appear as hex here, although the endpoint carries them in base64.
  EXPECT_EQ(device.configuration,
            "private_key=656d84b222de7f91bccc00fa99fd63b666b5ef9be30b59fd211ac9f267792ab8\n"
            "replace_peers=true\n"
            "public_key=0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\n"
            "endpoint=45.83.220.17:51820\n"
            "allowed_ip=0.0.0.0/0\n"
            "allowed_ip=::/0\n"
            "persistent_keepalive_interval=25\n");
  out->close();
  EXPECT_EQ(device.closes, 1);
}

TEST_F(Legacy, SetTextWithListenPortAndAnIpv6Peer) {
  auto text = replace(kEndpoint, R"("mtu":1380)", R"("listen_port":40000,"mtu":1380)");
  // The pattern includes the opening quote of the value, so it matches the peer's address and not
  // the endpoint's address list.
  text = replace(text, R"("address":"45.83.220.17")", R"("address":"2001:db8::1")");
  ASSERT_TRUE(run(document(text)));
  // The prefix is 18 characters long: 12 for "listen_port=", 5 digits and the newline.
  EXPECT_EQ(device.configuration.substr(0, 18), "listen_port=40000\n");
  EXPECT_NE(device.configuration.find("\nendpoint=[2001:db8::1]:51820\n"), std::string::npos);
}

TEST_F(Legacy, SelectionByTheBackEndKey) {
  const std::string plain = R"({"outbounds":[]})";
  // Absent key and no WireGuard endpoint: the text unchanged, nothing started.
  auto same = run(plain);
  ASSERT_TRUE(same);
  EXPECT_EQ(common::as_text(same->text), plain);
  // The engine's token: the key is removed and the endpoint stays for the engine's own use.
  auto engine_path = run(document(kEndpoint, R"("ovrim_wireguard_backend":"wireguard-engine",)"));
  ASSERT_TRUE(engine_path);
  // Equality with the document built without the key shows that removing it leaves the other bytes
  // as they were.
  EXPECT_EQ(common::as_text(engine_path->text), document(kEndpoint));
  EXPECT_EQ(device.starts, 0);
  // The legacy token explicitly.
  EXPECT_TRUE(run(document(kEndpoint, R"("ovrim_wireguard_backend":"wireguard-legacy",)")));
  EXPECT_EQ(device.starts, 1);

  // Two kinds of refusal: a text that is not an object or a token of the wrong type is an invalid
  // configuration, while a string naming no known back end is unsupported. The upper-case row
  // shows that tokens are case-sensitive.
  const std::pair<std::string, std::string_view> refused[] = {
      {"null", kInvalidConfiguration},
      {"[]", kInvalidConfiguration},
      {R"({"ovrim_wireguard_backend":1})", kInvalidConfiguration},
      {R"({"ovrim_wireguard_backend":"WIREGUARD-ENGINE"})", kUnsupportedBackend},
      {R"({"ovrim_wireguard_backend":""})", kUnsupportedBackend},
  };
  for (const auto& [text, word] : refused) {
    auto r = run(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), word) << text;
  }
}

TEST_F(Legacy, StrictEndpointSchemaAndBounds) {
  // Numeric rows sit just outside their limits, such as MTU 1279 and 1421 or a tag of 65 bytes.
  // Others add a key the schema lacks, even one that WireGuard itself knows, like `preshared_key`.
  const std::pair<std::string, std::string> refused[] = {
      {R"("system":false)", R"("system":true)"},
      {R"("system":false)", R"("system":false,"name":"x")"},
      {R"("port":51820)",
       R"("port":51820,"preshared_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=")"},
      {R"("port":51820)", R"("port":51820,"reserved":[1,2,3])"},
      {R"("mtu":1380)", R"("mtu":1279)"},
      {R"("mtu":1380)", R"("mtu":1421)"},
      {R"("tag":"vpn")", tag_of(65)},
      {R"("tag":"vpn")", R"("tag":"")"},
      {R"("bind_interface":"Ethernet 2")", R"("bind_interface":"")"},
      {R"("10.66.0.7/32","fd00:6f76:1::7/128")", R"("10.66.0.7/32","10.66.0.8/32")"},
      {R"("10.66.0.7/32")", R"("10.66.0.7/24")"},
      {R"(,"fd00:6f76:1::7/128")", ""},
      {R"("10.66.0.7/32")", R"("0.0.0.0/32")"},
      {R"("10.66.0.7/32")", R"("224.0.0.1/32")"},
      {R"(["0.0.0.0/0","::/0"])", R"(["::/0","0.0.0.0/0"])"},
      {R"("address":"45.83.220.17")", R"("address":"vpn.example.com")"},
      {R"("address":"45.83.220.17")", R"("address":"fe80::1%eth0")"},
      {R"("address":"45.83.220.17")", R"("address":"0.0.0.0")"},
      {R"("address":"45.83.220.17")", R"("address":"ff02::1")"},
      {R"("port":51820)", R"("port":0)"},
      {R"("port":51820)", R"("port":65536)"},
      {R"("persistent_keepalive_interval":25)", R"("persistent_keepalive_interval":-1)"},
      {R"("private_key":"ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=")",
       R"("private_key":"ZWZn")"},
      {R"("public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=")", R"("public_key":1)"},
      {R"("mtu":1380)", R"("mtu":"1380")"},
  };
  for (const auto& [from, to] : refused) {
    auto r = run(document(replace(kEndpoint, from, to)));
    ASSERT_FALSE(r) << to;
    EXPECT_EQ(r.error().text(), kInvalidConfiguration) << to;
  }
  EXPECT_EQ(device.starts, 0) << "nothing is started for a refused endpoint";

  // The other side of the same limits: 1280, 1420 and 64 bytes pass, the two addresses may come in
  // either order, and `system` may be left out.
  const std::pair<std::string, std::string> accepted[] = {
      {R"("mtu":1380)", R"("mtu":1280)"},
      {R"("mtu":1380)", R"("mtu":1420)"},
      {R"("tag":"vpn")", tag_of(64)},
      {R"("10.66.0.7/32","fd00:6f76:1::7/128")", R"("fd00:6f76:1::7/128","10.66.0.7/32")"},
      {R"("system":false,)", ""},
  };
  for (const auto& [from, to] : accepted) {
    EXPECT_TRUE(run(document(replace(kEndpoint, from, to)))) << to;
  }
}

TEST_F(Legacy, TwoWireGuardEndpointsOrAClashingTagAreRefusedBeforeAnythingStarts) {
  // The second endpoint gets a tag of its own, so the refusal comes from the number of endpoints
  // and not from a repeated tag.
  EXPECT_FALSE(
      run(document(kEndpoint + "," + replace(kEndpoint, R"("tag":"vpn")", R"("tag":"b")"))));
  // The rewritten outbound would take the endpoint's tag, which the document's existing outbound
  // already has.
  EXPECT_FALSE(run(document(replace(kEndpoint, R"("tag":"vpn")", R"("tag":"physical")"))));
  // An outbound that is not an object, and below it an "endpoints" value that is not an array, are
  // refused before the device is touched.
  EXPECT_FALSE(run(R"({"endpoints":[)" + kEndpoint + R"(],"outbounds":[1]})"));
  EXPECT_FALSE(run(R"({"endpoints":{},"outbounds":[]})"));
  EXPECT_EQ(device.starts, 0);
}

TEST_F(Legacy, AFailedStartIsABackEndFailureWithItsNumber) {
  device.fail_with = engine::Error::system(1168, "no such interface");
  auto r = run(document(kEndpoint));
  ASSERT_FALSE(r);
  // The cause's number has to survive the wrapping to reach the end of the failure line; the
  // second half shows -1 in that place for a cause without one.
  EXPECT_EQ(startup_failure_line(r.error(), kStageCoreConfig), "failure backend coreConfig 1168");

  UnavailableLegacyDevice none;
  const LegacyStart without{none, nullptr, [] { return std::int64_t{0}; }};
  auto closed = alternative_wireguard(document(kEndpoint), without);
  ASSERT_FALSE(closed) << "a build without the device never reports a started back end";
  EXPECT_EQ(startup_failure_line(closed.error(), kStageCoreConfig),
            "failure backend coreConfig -1");
}

// Binding the new outbound to the uplink's own name would send the tag's traffic past the tunnel.
// The name is known only after the start, so the refusal must also close the running session,
// hence one close.
TEST_F(Legacy, ASessionNamedLikeTheUplinkIsClosedAndRefused) {
  device.name = "Ethernet 2";
  auto r = run(document(kEndpoint));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kInvalidConfiguration);
  EXPECT_EQ(device.closes, 1);
}

TEST(LegacyAdapterName, LowFortyEightBitsInHex) {
  // Zero shows the padding to twelve digits; the next row shows that the bits above 48, here 7FFF,
  // are cut off.
  EXPECT_EQ(legacy_adapter_name(0), "OvrimVPN 000000000000");
  EXPECT_EQ(legacy_adapter_name(0x7FFF'ABCDEF012345), "OvrimVPN abcdef012345");
}

}  // namespace
}  // namespace ovrim::routing_core

/*
 * Builds one complete start command out of fixed parts and, next to it, the JSON text expected for
 * it. The builders profile(), vless() and policy() each have a matching JSON constant; start()
 * joins the values and start_json() joins the texts in the same way. Nothing derives one side from
 * the other, so a change to a builder must be repeated by hand in its text, key order included.
 * Builders return a new object on each call, so a test may alter its own without affecting others.
 * serialize() turns any command into text that can be compared with such a sample.
 */
#pragma once
// Sample records and their exact written forms, shared by the pipe tests and the fuzz seeds.

#include <string>
#include <string_view>

#include "pipe/command.hpp"

namespace ovrim::pipe::samples {

inline constexpr std::string_view kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kTraceId = "6f1c1a4e-3b2d-4c5e-8f70-112233445566";
inline constexpr std::string_view kVlessUuid = "d342d11e-d424-4583-b36e-524ab1f0afa4";
inline constexpr std::string_view kPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";

// Dereferences without a check: the constants above must stay valid UUIDs.
inline common::Uuid uuid(std::string_view text) { return *common::parse_uuid(text); }

inline Profile profile() {
  Profile p;
  p.device_id = uuid(kDeviceId);
  p.revision = 7;
  p.server_public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  p.endpoint_address = "wg.example.net";
  p.endpoint_port = 51820;
  p.ipv4_address = {10, 8, 0, 2};
  p.ipv6_address = *common::parse_ipv6("fd00::2");
  // One IPv4 and one IPv6 server, so the sample covers both forms of address; their order is kept
  // in the text.
  p.dns_servers = {common::IpAddress::v4({10, 8, 0, 1}),
                   common::IpAddress::v6(*common::parse_ipv6("fd00::1"))};
  p.mtu = 1420;
  p.lease_expires_at = 1767225600;
  p.handshake_seed = 1767139200;
  return p;
}

inline constexpr std::string_view kProfileJson =
    R"({"deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e","revision":7,)"
    R"("serverPublicKey":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",)"
    R"("endpointAddress":"wg.example.net","endpointPort":51820,"ipv4Address":"10.8.0.2",)"
    R"("ipv6Address":"fd00::2","dnsServers":["10.8.0.1","fd00::1"],"mtu":1420,)"
    R"("leaseExpiresAt":1767225600,"handshakeSeed":1767139200})";

inline VlessProfile vless() {
  VlessProfile v;
  v.server_address = "203.0.113.9";
  v.server_port = 443;
  v.server_name = "www.example.org";
  v.public_key = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
  v.short_id = "6ba85179e30d4fc2";
  v.uuid = uuid(kVlessUuid);
  v.flow = "xtls-rprx-vision";
  v.fingerprint = "chrome";
  // Set 3600 above the profile's 1767225600, so a mix-up of the two lease fields would show in the
  // text.
  v.lease_expires_at = 1767229200;
  return v;
}

inline constexpr std::string_view kVlessJson =
    R"({"serverAddress":"203.0.113.9","serverPort":443,"serverName":"www.example.org",)"
    R"("publicKey":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","shortId":"6ba85179e30d4fc2",)"
    R"("uuid":"d342d11e-d424-4583-b36e-524ab1f0afa4","flow":"xtls-rprx-vision",)"
    R"("fingerprint":"chrome","leaseExpiresAt":1767229200})";

inline RoutingPolicy policy() {
  RoutingPolicy p;
  p.country_routing = true;
  p.sites = {"example.com", "example.org"};
  p.hosts = {"intranet.local"};
  // Holds single backslashes, as C++ reads each pair as one. The JSON constant below is a raw
  // string, so its pairs stay pairs and are the JSON escape for one backslash.
  p.apps = {"C:\\Program Files\\App\\app.exe"};
  return p;
}

inline constexpr std::string_view kPolicyObjectJson =
    R"({"countryRouting":true,"sites":["example.com","example.org"],)"
    R"("hosts":["intranet.local"],"apps":["C:\\Program Files\\App\\app.exe"]})";

inline Start start() {
  Start s;
  s.profile = profile();
  s.private_key = common::SecretString(kPrivateKey);
  s.routing_policy_version = 5;
  s.policy = policy();
  s.vless = vless();
  s.protocol_mode = "auto";
  return s;
}

// The parts are pasted in as they are, without escaping. That works for the private key because it
// holds no quote or backslash; a replacement must keep to that.
inline std::string start_json() {
  return std::string(R"({"operation":"start","profile":)") + std::string(kProfileJson) +
         R"(,"privateKey":")" + std::string(kPrivateKey) +
         R"(","routingPolicyVersion":5,"policy":)" + std::string(kPolicyObjectJson) +
         R"(,"vless":)" + std::string(kVlessJson) + R"(,"protocolMode":"auto"})";
}

inline std::string text(const common::SecretBytes& bytes) {
  return std::string(common::as_text(bytes));
}

// serialize_command writes into the caller's buffer, so each call starts with an empty one and the
// result holds this command alone.
inline std::string serialize(const Command& command) {
  common::SecretBytes out;
  serialize_command(command, out);
  return text(out);
}

}  // namespace ovrim::pipe::samples

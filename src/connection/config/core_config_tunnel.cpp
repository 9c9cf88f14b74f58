// The ways out of the routing core: the two guarded direct outbounds to the physical network, and
// the tunnel itself (an outbound bound to the WireGuard NT adapter, a VLESS outbound, or the
// WireGuard endpoint).

#include <string>

#include "common/ip_text.hpp"
#include "common/uuid.hpp"
#include "connection/config/core_config_parts.hpp"
#include "connection/config/document_json.hpp"

namespace ovrim::connection::detail {

namespace json = common::json;
using doc::ObjectBuilder;

namespace {

// Regular packets from an idle peer keep NAT and firewall mappings on the path open.
constexpr std::uint64_t kKeepaliveSeconds = 25;

// Binding to the uplink makes this traffic leave there, even when the system's routes prefer the
// tunnel.
json::Value physical(std::string_view tag, std::string_view uplink) {
  return ObjectBuilder()
      .add("type", doc::text("direct"))
      .add("tag", doc::text(tag))
      .add("bind_interface", doc::text(uplink))
      .build();
}

// The adapter does the WireGuard work itself, so this is a plain direct outbound bound to it and
// carries no keys. The source addresses are the profile's tunnel addresses, and both are written
// whatever in.ipv6 says.
json::Value nt_outbound(const DocumentInputs& in) {
  const pipe::Profile& p = in.attempt.profile;
  return ObjectBuilder()
      .add("type", doc::text("direct"))
      .add("tag", doc::text("vpn"))
      .add("bind_interface", doc::text(in.attempt.nt_adapter_name))
      .add("inet4_bind_address", doc::text(common::format_ipv4(p.ipv4_address)))
      .add("inet6_bind_address", doc::text(common::format_ipv6(p.ipv6_address)))
      .build();
}

// The REALITY key as the engine takes it: without the "=" padding.
std::string_view unpadded(std::string_view key) {
  while (!key.empty() && key.back() == '=') key.remove_suffix(1);
  // A view into the caller's text, valid only as long as that text; doc::text makes the copy. A
  // key of 43 characters and one "=" comes back as 43, and an empty key stays empty.
  return key;
}

json::Value vless_tls(const pipe::VlessProfile& v) {
  return ObjectBuilder()
      .add("enabled", doc::flag(true))
      .add("server_name", doc::text(v.server_name))
      .add("utls", ObjectBuilder()
                       .add("enabled", doc::flag(true))
                       .add("fingerprint", doc::text(v.fingerprint))
                       .build())
      .add("reality", ObjectBuilder()
                          .add("enabled", doc::flag(true))
                          .add("public_key", doc::text(unpadded(v.public_key)))
                          .add("short_id", doc::text(v.short_id))
                          .build())
      .build();
}

json::Value vless_outbound(const DocumentInputs& in) {
  // The lease must be present, as it is dereferenced unchecked. outbounds() comes here only for
  // the vlessReality kind.
  const pipe::VlessProfile& v = *in.attempt.vless;
  return ObjectBuilder()
      .add("type", doc::text("vless"))
      .add("tag", doc::text("vpn"))
      .add("server", doc::text(v.server_address))
      .add("server_port", doc::number(v.server_port))
      .add("uuid", doc::text(common::format_uuid(v.uuid)))
      .add("flow", doc::text(v.flow))
      .add("packet_encoding", doc::text("xudp"))
      .add("bind_interface", doc::text(in.context.uplink_interface))
      .add("tls", vless_tls(v))
      .build();
}

// The allowed prefixes cover all addresses because the route rules, not the peer, choose what
// enters the tunnel. A narrower list would make the endpoint refuse traffic already routed to it.
json::Value peer(const pipe::Profile& p) {
  return ObjectBuilder()
      .add("address", doc::text(p.endpoint_address))
      .add("port", doc::number(p.endpoint_port))
      .add("public_key", doc::text(p.server_public_key))
      .add("allowed_ips", doc::texts({"0.0.0.0/0", "::/0"}))
      .add("persistent_keepalive_interval", doc::number(kKeepaliveSeconds))
      .build();
}

}  // namespace

// The two direct outbounds come first for every kind, which puts a tunnel outbound at index 2.
// They differ only in tag, so rules can name them separately. For the other kinds nothing is added
// here, and the "vpn" tag has to come from wireguard_endpoint().
json::Value outbounds(const DocumentInputs& in) {
  json::Array out;
  out.push_back(physical("physical", in.context.uplink_interface));
  out.push_back(physical("site-physical-v4", in.context.uplink_interface));
  if (in.attempt.kind == AdapterKind::wireGuardNt) out.push_back(nt_outbound(in));
  if (in.attempt.kind == AdapterKind::vlessReality) out.push_back(vless_outbound(in));
  return json::Value::make_array(std::move(out));
}

// With "system" off, the engine runs WireGuard in its own network stack and creates no system
// interface. The private key goes into the document as text, so the built value and its serialised
// form must be handled as secrets.
json::Value wireguard_endpoint(const DocumentInputs& in) {
  const pipe::Profile& p = in.attempt.profile;
  return ObjectBuilder()
      .add("type", doc::text("wireguard"))
      .add("tag", doc::text("vpn"))
      .add("system", doc::flag(false))
      .add("mtu", doc::number(p.mtu))
      .add("address", doc::texts({common::format_ipv4(p.ipv4_address) + "/32",
                                  common::format_ipv6(p.ipv6_address) + "/128"}))
      .add("private_key", doc::text(in.attempt.private_key.view()))
      .add("bind_interface", doc::text(in.context.uplink_interface))
      .add("peers", doc::single(peer(p)))
      .build();
}

}  // namespace ovrim::connection::detail

/*
 * Checks one attempt's inputs and assembles the routing core's JSON document from them. Validation
 * comes first, and its error ends the build before a name or probe is made. The values shared by
 * several sections, such as the interface name, probe names and DNS server, are then computed once
 * and passed to each section builder in one input record. This file supplies the TUN inbound and
 * the controller, while the DNS, outbound, route and endpoint sections come from functions
 * declared in the parts header.
 */
#include "connection/config/core_config.hpp"

#include <algorithm>
#include <utility>

#include "common/hex.hpp"
#include "common/ip_text.hpp"
#include "common/uuid.hpp"
#include "connection/config/address_lists.hpp"
#include "connection/config/core_config_parts.hpp"
#include "connection/config/document_json.hpp"
#include "connection/config/profile_checks.hpp"

namespace ovrim::connection {

namespace json = common::json;
using detail::DocumentInputs;
using doc::ObjectBuilder;

namespace {

constexpr std::size_t kInterfaceNameRandomBytes = 6;

// Returns the first failure found. The tunnel check comes first because it alone yields
// "routingFailed" here; the later checks on the context report "invalidConfiguration". The attempt
// itself is checked last.
common::Status check_entry(const AttemptConfig& attempt, const CoreConfigContext& context) {
  const std::string_view uplink = context.uplink_interface;
  if (is_tunnel_interface_name(uplink)) {
    return common::make_error(kRoutingFailed, "the uplink is a tunnel adapter");
  }
  if (uplink.empty() || uplink.size() > kMaxUplinkNameBytes ||
      uplink.find('\0') != std::string_view::npos) {
    return common::make_error(kInvalidConfiguration, "uplink interface name");
  }
  // The context's default port 0 also fails here, so a caller that never reserved a port gets an
  // error.
  if (context.controller_port < kMinControllerPort) {
    return common::make_error(kInvalidConfiguration, "controller port");
  }
  // A lower bound only: 43 characters is the length of a freshly made secret, and longer ones
  // pass.
  if (context.controller_secret.size() < kControllerSecretLength) {
    return common::make_error(kInvalidConfiguration, "controller secret");
  }
  return validate_attempt(attempt);
}

// The profile holds one to three DNS servers (checked before); the first IPv4 one wins.
std::string tunnel_dns_server(const pipe::Profile& profile) {
  const auto& servers = profile.dns_servers;
  const auto v4 = std::find_if(servers.begin(), servers.end(), [](const common::IpAddress& a) {
    return a.family == common::IpFamily::kV4;
  });
  // With no IPv4 server the first entry is used, whatever its family. front() needs a non-empty
  // list, so this must run only after the checks.
  return common::format_ip(v4 != servers.end() ? *v4 : servers.front());
}

// The fixed exclusions, then for VLESS its server, so the tunnel's own traffic leaves directly.
std::vector<std::string> exclusions(const DocumentInputs& in) {
  std::vector<std::string> out = route_exclusion_list(in.ipv6);
  if (in.attempt.kind != AdapterKind::vlessReality || !in.attempt.vless) return out;
  // A server address that does not parse as an IP adds nothing, and the fixed list is returned
  // alone.
  const auto server = common::parse_ip(in.attempt.vless->server_address);
  if (!server) return out;
  const bool v4 = server->family == common::IpFamily::kV4;
  // Without IPv6 the list holds IPv4 ranges only, so an IPv6 server is left out.
  if (!v4 && !in.ipv6) return out;
  std::string entry = common::format_ip(*server) + (v4 ? "/32" : "/128");
  // Catches only an identical entry; a server that lies inside a wider excluded range is still
  // added.
  if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  return out;
}

}  // namespace

namespace detail {

json::Value tun_inbound(const DocumentInputs& in) {
  const std::vector<std::string> addresses =
      in.ipv6
          ? std::vector<std::string>{std::string(kTunnelAddressV4), std::string(kTunnelAddressV6)}
          : std::vector<std::string>{std::string(kTunnelAddressV4)};
  // The resolvers must follow the same IPv6 switch as the addresses above, since each one lies in
  // the prefix of its family's tunnel address.
  const std::vector<std::string> resolvers =
      in.ipv6
          ? std::vector<std::string>{std::string(kTunnelResolverV4), std::string(kTunnelResolverV6)}
          : std::vector<std::string>{std::string(kTunnelResolverV4)};
  return ObjectBuilder()
      .add("type", doc::text("tun"))
      .add("tag", doc::text("system"))
      .add("interface_name", doc::text(in.interface_name))
      .add("address", doc::texts(addresses))
      .add("mtu", doc::number(in.attempt.profile.mtu))
      .add("auto_route", doc::flag(true))
      .add("strict_route", doc::flag(true))
      .add("stack", doc::text("mixed"))
      .add("route_exclude_address", doc::texts(exclusions(in)))
      .add("dns_mode", doc::text("hijack"))
      .add("dns_address", doc::texts(resolvers))
      .build();
}

// The controller listens on the IPv4 loopback address only, and the secret placed here is the one
// the probe names are derived from.
json::Value controller(const DocumentInputs& in) {
  return ObjectBuilder()
      .add("external_controller",
           doc::text("127.0.0.1:" + std::to_string(in.context.controller_port)))
      .add("secret", doc::text(in.context.controller_secret.view()))
      .add("access_control_allow_origin", doc::texts({kControllerOrigin}))
      .add("access_control_allow_private_network", doc::flag(false))
      .build();
}

}  // namespace detail

std::string make_interface_name() {
  // Only bytes 0 to 5 of the UUID are used. The fixed version and variant bits of a version 4 UUID
  // sit in bytes 6 and 8, so all 48 bits taken here are random.
  const common::Uuid id = common::new_uuid_v4();
  std::string name(kTunnelNamePrefix);
  for (std::size_t i = 0; i < kInterfaceNameRandomBytes; ++i) {
    // The high half goes first, so byte 0x3f is written "3f". The full name has 9 + 12 = 21
    // characters.
    name.push_back(common::kLowerHexDigits[id.bytes[i] >> 4]);
    name.push_back(common::kLowerHexDigits[id.bytes[i] & 0xF]);
  }
  return name;
}

common::Result<json::Value> build_core_config(const AttemptConfig& attempt,
                                              const CoreConfigContext& context, bool ipv6) {
  // Must stay ahead of the input record, because choosing the DNS server relies on a profile that
  // passed validation.
  if (auto s = check_entry(attempt, context); !s) return std::move(s).error();
  const detail::DocumentInputs in{attempt,
                                  context,
                                  ipv6,
                                  make_interface_name(),
                                  probe_names(context.controller_secret.view()),
                                  tunnel_dns_server(attempt.profile)};
  ObjectBuilder root;
  root.add("log", ObjectBuilder().add("disabled", doc::flag(true)).build())
      .add("dns", detail::dns_section(in))
      .add("inbounds", doc::single(detail::tun_inbound(in)))
      .add("outbounds", detail::outbounds(in))
      .add("route", detail::route_section(in))
      .add("experimental", ObjectBuilder().add("clash_api", detail::controller(in)).build());
  // Only the two WireGuard kinds that run inside the routing core get an endpoint; the NT adapter
  // exists outside it, and VLESS is no WireGuard tunnel.
  if (attempt.kind == AdapterKind::wireGuardUserspace || attempt.kind == AdapterKind::wireGuardGo) {
    root.add("endpoints", doc::single(detail::wireguard_endpoint(in)));
  }
  return root.build();
}

}  // namespace ovrim::connection

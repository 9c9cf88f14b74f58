// The DNS object: the resolvers reached through the tunnel, the rules that answer or route the
// service's probe names, and the engine's cache settings.

#include <utility>

#include "connection/config/core_config_parts.hpp"
#include "connection/config/document_json.hpp"

namespace ovrim::connection::detail {

namespace json = common::json;
using doc::ObjectBuilder;

namespace {

constexpr std::uint64_t kDnsCacheCapacity = 4096;

// Each resolver built here has the "vpn" detour, so its queries go through the tunnel and not out
// on the physical network.
json::Value dns_server(std::string_view tag, std::string_view type, std::string_view server) {
  return ObjectBuilder()
      .add("type", doc::text(type))
      .add("tag", doc::text(tag))
      .add("server", doc::text(server))
      .add("detour", doc::text("vpn"))
      .build();
}

json::Value dns_servers(const DocumentInputs& in) {
  const bool vless = in.attempt.kind == AdapterKind::vlessReality;
  json::Array out;
  // For VLESS the profile's own DNS server is not used: a fixed public resolver is asked over TCP
  // instead. The tag stays the same, so the rules and "final" need not know the kind.
  out.push_back(dns_server("vpn-dns", vless ? "tcp" : "udp", vless ? "1.1.1.1" : in.dns_server));
  // The conditions here and in dns_rules must stay the same, or a probe rule would name a server
  // that was never added.
  if (in.ipv4_probes()) {
    out.push_back(dns_server("vpn-dns4-cf", "tcp", "1.1.1.1"));
    out.push_back(dns_server("vpn-dns4-gg", "tcp", "8.8.8.8"));
  }
  if (in.ipv6) {
    out.push_back(dns_server("vpn-dns6-cf", "tcp", "2606:4700:4700::1111"));
    out.push_back(dns_server("vpn-dns6-gg", "tcp", "2001:4860:4860::8888"));
  }
  return json::Value::make_array(std::move(out));
}

// Answers the given query types with success and no records, without asking a resolver. With
// sites_only the rule applies just to names in the "sites" rule set.
json::Value predefined_rule(json::Value query_types, bool sites_only) {
  ObjectBuilder rule;
  if (sites_only) rule.add("rule_set", doc::texts({"sites"}));
  return rule.add("query_type", std::move(query_types))
      .add("action", doc::text("predefined"))
      .add("rcode", doc::text("NOERROR"))
      .build();
}

// Caching is off so that every probe has to reach its resolver; a stored answer would say nothing
// about the path.
json::Value probe_rule(std::string_view name, std::string_view server) {
  return ObjectBuilder()
      .add("domain", doc::texts({name}))
      .add("action", doc::text("route"))
      .add("server", doc::text(server))
      .add("disable_cache", doc::flag(true))
      .build();
}

json::Value dns_rules(const DocumentInputs& in) {
  json::Array out;
  // With IPv6 off, AAAA queries get the empty answer for every name, since the tunnel has no IPv6
  // address. HTTPS and SVCB stay limited to "sites" in both cases.
  if (in.ipv6) {
    out.push_back(predefined_rule(doc::texts({"AAAA", "HTTPS", "SVCB"}), true));
  } else {
    out.push_back(predefined_rule(doc::texts({"AAAA"}), false));
    out.push_back(predefined_rule(doc::texts({"HTTPS", "SVCB"}), true));
  }
  out.push_back(probe_rule(in.probes.core, "vpn-dns"));
  if (in.ipv4_probes()) {
    // v4a and v4b share one digest and differ only in prefix, which is what lets two rules send
    // them to two different resolvers.
    out.push_back(probe_rule(in.probes.v4a, "vpn-dns4-cf"));
    out.push_back(probe_rule(in.probes.v4b, "vpn-dns4-gg"));
  }
  if (in.ipv6) {
    out.push_back(probe_rule(in.probes.v6a, "vpn-dns6-cf"));
    out.push_back(probe_rule(in.probes.v6b, "vpn-dns6-gg"));
  }
  return json::Value::make_array(std::move(out));
}

}  // namespace

// "vpn-dns" serves as the final server because it is the one resolver added under every
// combination of kind and IPv6.
json::Value dns_section(const DocumentInputs& in) {
  return ObjectBuilder()
      .add("servers", dns_servers(in))
      .add("rules", dns_rules(in))
      .add("final", doc::text("vpn-dns"))
      .add("reverse_mapping", doc::flag(false))
      .add("cache_capacity", doc::number(kDnsCacheCapacity))
      .build();
}

}  // namespace ovrim::connection::detail

// The route object: twelve rules in a fixed order and the five rule sets they name. Policy
// itself lives in the rule files; the rules only say what a match means.

#include <string>
#include <utility>
#include <vector>

#include "connection/config/address_lists.hpp"
#include "connection/config/core_config_parts.hpp"
#include "connection/config/document_json.hpp"

namespace ovrim::connection::detail {

namespace json = common::json;
using doc::ObjectBuilder;

namespace {

// The elements are moved out of the vector one by one, since a json::Array is built here from an
// iterator range.
json::Value array_of(std::vector<json::Value> items) {
  return json::Value::make_array(
      json::Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
}

// {"type":"logical","mode":...,"rules":[...]} plus the caller's action members.
ObjectBuilder logical(std::string_view mode, std::vector<json::Value> rules) {
  ObjectBuilder b;
  b.add("type", doc::text("logical"))
      .add("mode", doc::text(mode))
      .add("rules", array_of(std::move(rules)));
  // The builder goes back unbuilt, so the caller can still add the action before build() sorts the
  // members.
  return b;
}

json::Value match(std::string_view key, json::Value value) {
  return ObjectBuilder().add(key, std::move(value)).build();
}

json::Value ip_version(std::uint64_t v) { return match("ip_version", doc::number(v)); }
json::Value rule_set(std::string_view tag) { return match("rule_set", doc::texts({tag})); }
json::Value web_ports() { return match("port", doc::numbers({80, 443})); }
json::Value sniffed_protocols() { return match("protocol", doc::texts({"tls", "http", "quic"})); }

// Takes a named builder and returns the same one, so a caller can finish with build() in one
// expression; the builder must outlive the call. The outbound must be a tag the document declares.
ObjectBuilder& route_to(ObjectBuilder& b, std::string_view outbound) {
  return b.add("action", doc::text("route")).add("outbound", doc::text(outbound));
}

// With no_drop set, repeated matches keep getting an answered refusal instead of turning into
// silent drops.
ObjectBuilder& reject(ObjectBuilder& b) {
  return b.add("action", doc::text("reject")).add("no_drop", doc::flag(true));
}

// Stands ahead of to_physical for the same tag. In the other order an IPv6 match would leave
// through the uplink, because to_physical does not look at the IP version.
json::Value ipv6_reject(std::string_view tag) {
  auto b = logical("and", {ip_version(6), rule_set(tag)});
  return reject(b).build();
}

json::Value to_physical(std::string_view tag) {
  ObjectBuilder b;
  b.add("rule_set", doc::texts({tag}));
  return route_to(b, "physical").build();
}

// Each prefix covers exactly one host. Without IPv6 the /128 entry is left out, so the first route
// rule holds no IPv6 text.
json::Value resolver_prefixes(bool ipv6) {
  if (ipv6) {
    return doc::texts(
        {std::string(kTunnelResolverV4) + "/32", std::string(kTunnelResolverV6) + "/128"});
  }
  return doc::texts({std::string(kTunnelResolverV4) + "/32"});
}

// Private, reserved and non-global destinations stay in the tunnel, whatever follows.
json::Value keep_in_tunnel() {
  const std::vector<std::string> non_public = non_public_list();
  // The IP version test is needed because the inverted prefix match alone would also be true for
  // every IPv4 destination. For example, fe80::1 lies outside both prefixes and goes to the
  // tunnel, while 2606:4700::1111 lies inside 2000::/3 and is left to the other two parts and to
  // later rules.
  auto not_global =
      logical("and", {ip_version(6), ObjectBuilder()
                                         .add("ip_cidr", doc::texts({"2000::/3", "64:ff9b::/96"}))
                                         .add("invert", doc::flag(true))
                                         .build()});
  auto b = logical("or", {match("ip_is_private", doc::flag(true)),
                          match("ip_cidr", doc::texts(non_public)), not_global.build()});
  return route_to(b, "vpn").build();
}

// Order is the policy: the first rule with a final action decides, and only the sniff rule lets
// matching go on to the rules below it.
std::vector<json::Value> route_rules(const DocumentInputs& in) {
  std::vector<json::Value> rules;
  rules.push_back(
      logical("and", {match("port", doc::number(53)), match("ip_cidr", resolver_prefixes(in.ipv6))})
          .add("action", doc::text("hijack-dns"))
          .build());
  rules.push_back(keep_in_tunnel());
  // These two come before the general port 53 rule, so a DNS query that matches this set over IPv4
  // goes out directly instead of being hijacked.
  rules.push_back(ipv6_reject("overlay-daemons"));
  rules.push_back(to_physical("overlay-daemons"));
  rules.push_back(
      ObjectBuilder().add("port", doc::number(53)).add("action", doc::text("hijack-dns")).build());
  rules.push_back(ipv6_reject("country"));
  rules.push_back(ipv6_reject("apps"));
  rules.push_back(to_physical("country"));
  rules.push_back(to_physical("apps"));
  // Supplies the protocol that the last two rules match on, so it must precede them. Only web
  // ports of candidate sites are inspected, so other connections do not wait up to 300 ms.
  rules.push_back(logical("and", {web_ports(), rule_set("site-candidates")})
                      .add("action", doc::text("sniff"))
                      .add("sniffer", doc::texts({"tls", "http", "quic"}))
                      .add("timeout", doc::text("300ms"))
                      .build());
  auto sites_v4 = logical("and", {ip_version(4), sniffed_protocols(), rule_set("sites")});
  rules.push_back(route_to(sites_v4, "physical").build());
  auto sites_v6 = logical("and", {ip_version(6), web_ports(), sniffed_protocols(),
                                  rule_set("site-candidates"), rule_set("sites")});
  rules.push_back(route_to(sites_v6, "site-physical-v4").build());
  return rules;
}

// Goes through u8string() because the document must be UTF-8, while string() on Windows would use
// the system's narrow encoding. The bytes are copied since char8_t text does not convert to
// std::string.
std::string path_text(const std::filesystem::path& folder, std::string_view file) {
  const std::u8string utf8 = (folder / file).u8string();
  return std::string(utf8.begin(), utf8.end());
}

json::Value local_set(std::string_view tag, const std::filesystem::path& folder,
                      std::string_view file) {
  return ObjectBuilder()
      .add("type", doc::text("local"))
      .add("tag", doc::text(tag))
      .add("format", doc::text("source"))
      .add("path", doc::text(path_text(folder, file)))
      .build();
}

json::Value rule_sets(const std::filesystem::path& folder) {
  std::vector<json::Value> sets;
  sets.push_back(local_set("country", folder, "country.json"));
  sets.push_back(local_set("sites", folder, "sites.json"));
  // Shares sites.json with the tag above. The sniff rule and the IPv6 site rule name this tag, so
  // it needs its own entry.
  sets.push_back(local_set("site-candidates", folder, "sites.json"));
  sets.push_back(local_set("apps", folder, "apps.json"));
  // Route rules name this tag, so it has to be declared even though its rule list is empty.
  sets.push_back(ObjectBuilder()
                     .add("type", doc::text("inline"))
                     .add("tag", doc::text("overlay-daemons"))
                     .add("rules", json::Value::make_array({}))
                     .build());
  return array_of(std::move(sets));
}

}  // namespace

// What no rule decides goes to "vpn", so a connection that matches nothing stays in the tunnel.
// That tag is declared by outbounds() or wireguard_endpoint(), depending on the adapter kind.
json::Value route_section(const DocumentInputs& in) {
  return ObjectBuilder()
      .add("rules", array_of(route_rules(in)))
      .add("final", doc::text("vpn"))
      .add("default_interface", doc::text(in.context.uplink_interface))
      .add("default_domain_resolver", doc::text("vpn-dns"))
      .add("rule_set", rule_sets(in.context.routing_folder))
      .build();
}

}  // namespace ovrim::connection::detail

#pragma once
// The engine's configuration as read from its JSON document. Every member that the reader accepts
// is here; anything else in the document is refused by the reader.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/wipe.hpp"
#include "engine/core/ip_prefix.hpp"

namespace ovrim::engine {

struct TunInboundOptions {
  std::string tag;
  std::string interface_name;
  std::vector<IpPrefix> address;  // the interface's own addresses (host bits kept)
  std::uint32_t mtu = 0;
  bool auto_route = false;
  bool strict_route = false;
  std::string stack;
  std::vector<IpPrefix> route_exclude_address;
  std::string dns_mode;
  std::vector<IpAddress> dns_address;
};

struct DirectOutboundOptions {
  std::string bind_interface;
  std::optional<IpAddress> inet4_bind_address;
  std::optional<IpAddress> inet6_bind_address;
};

struct VlessOutboundOptions {
  std::string server;  // an IP literal or a host name, as written
  std::uint16_t server_port = 0;
  std::string uuid;
  std::string flow;
  std::string packet_encoding;
  std::string bind_interface;
  bool tls_enabled = false;
  std::string server_name;
  bool utls_enabled = false;
  std::string utls_fingerprint;
  bool reality_enabled = false;
  std::string reality_public_key;
  std::string reality_short_id;
};

struct OutboundOptions {
  std::string type;  // "direct" or "vless"
  std::string tag;
  DirectOutboundOptions direct;
  VlessOutboundOptions vless;
};

struct WireGuardPeerOptions {
  std::string address;
  std::uint16_t port = 0;
  std::string public_key;
  std::vector<IpPrefix> allowed_ips;
  std::uint16_t persistent_keepalive_interval = 0;
};

struct WireGuardEndpointOptions {
  std::string tag;
  bool system = false;
  std::uint32_t mtu = 0;
  std::vector<IpPrefix> address;
  common::SecretString private_key;
  std::string bind_interface;
  std::vector<WireGuardPeerOptions> peers;
  std::uint16_t listen_port = 0;
};

struct DnsServerOptions {
  std::string type;  // "udp" or "tcp"
  std::string tag;
  IpAddress server;
  std::uint16_t server_port = 53;
  std::string detour;
};

struct DnsRuleOptions {
  std::vector<std::string> domain;  // lower case, without a final dot
  std::vector<std::string> rule_set;
  std::vector<std::uint16_t> query_type;  // record type numbers
  std::string action;                     // "route" or "predefined"
  std::string server;
  bool disable_cache = false;
  std::uint8_t rcode = 0;
};

struct DnsOptions {
  std::vector<DnsServerOptions> servers;
  std::vector<DnsRuleOptions> rules;
  std::string final_server;
  bool reverse_mapping = false;
  std::uint32_t cache_capacity = 0;
};

struct RuleActionOptions {
  std::string action;  // "route", "reject", "hijack-dns" or "sniff"
  std::string outbound;
  bool no_drop = false;
  std::vector<std::string> sniffer;
  std::chrono::milliseconds timeout{0};
};

struct RouteRuleOptions {
  bool logical = false;
  std::string mode;  // "and" or "or" for a logical rule
  std::vector<RouteRuleOptions> rules;
  std::vector<std::uint16_t> port;
  std::vector<IpPrefix> ip_cidr;
  std::optional<bool> ip_is_private;
  std::optional<std::uint8_t> ip_version;
  std::vector<std::string> rule_set;
  std::vector<std::string> protocol;
  bool invert = false;
  RuleActionOptions action;  // empty in sub-rules of a logical rule
};

// One rule of a rule set's own format (the "source" files and inline rules).
struct HeadlessRuleOptions {
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<IpPrefix> ip_cidr;
  std::vector<std::string> process_path;
};

struct RuleSetOptions {
  std::string type;  // "local" or "inline"
  std::string tag;
  std::string format;
  std::string path;
  std::vector<HeadlessRuleOptions> rules;
};

struct RouteOptions {
  std::vector<RouteRuleOptions> rules;
  std::string final_outbound;
  std::string default_interface;
  std::string default_domain_resolver;
  std::vector<RuleSetOptions> rule_set;
};

struct ControllerOptions {
  bool present = false;
  IpAddress listen_address;
  std::uint16_t listen_port = 0;
  common::SecretString secret;
  std::vector<std::string> access_control_allow_origin;
  bool access_control_allow_private_network = false;
};

struct Options {
  bool log_disabled = false;
  DnsOptions dns;
  std::vector<TunInboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;
  std::vector<WireGuardEndpointOptions> endpoints;
  RouteOptions route;
  ControllerOptions controller;
};

}  // namespace ovrim::engine

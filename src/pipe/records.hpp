#pragma once
// The records that travel inside service-pipe messages: the WireGuard profile, the VLESS lease,
// the routing policy and a signed update offer. Commands carry them (and a reply carries a
// policy); each has a compact writer with its keys in declared order and a strict reader.
//
// Readers take a parsed JSON value, accept members in any order, refuse unknown and repeated
// keys and values of the wrong type or range, and check required fields in declared order. Their
// refusals carry the code "invalid_json"; the message's reader replaces it with its own word.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ip_text.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"

namespace ovrim::pipe {

struct Profile {
  common::Uuid device_id;
  std::uint64_t revision = 0;
  std::string server_public_key;  // Base64 text
  std::string endpoint_address;
  std::uint16_t endpoint_port = 0;
  common::Ipv4Bytes ipv4_address{};
  common::Ipv6Bytes ipv6_address{};
  std::vector<common::IpAddress> dns_servers;
  std::uint16_t mtu = 0;
  std::uint64_t lease_expires_at = 0;
  std::optional<std::uint64_t> handshake_seed;  // Unix seconds; left out when empty

  friend bool operator==(const Profile&, const Profile&) = default;
};

struct VlessProfile {
  std::string server_address;
  std::uint16_t server_port = 0;
  std::string server_name;
  std::string public_key;
  std::string short_id;
  common::Uuid uuid;
  std::string flow;
  std::string fingerprint;
  std::uint64_t lease_expires_at = 0;  // Unix seconds

  friend bool operator==(const VlessProfile&, const VlessProfile&) = default;
};

struct RoutingPolicy {
  bool country_routing = false;
  std::vector<std::string> sites;
  std::vector<std::string> hosts;
  std::vector<std::string> apps;

  friend bool operator==(const RoutingPolicy&, const RoutingPolicy&) = default;
};

struct SignedUpdate {
  std::string payload;    // the signed manifest, Base64 text
  std::string signature;  // Base64 text

  friend bool operator==(const SignedUpdate&, const SignedUpdate&) = default;
};

// Writers append the record's object at the writer's current place (after a key, or as an array
// element).
void write_profile(common::json::Writer& w, const Profile& profile);
void write_vless_profile(common::json::Writer& w, const VlessProfile& vless);
void write_signed_update(common::json::Writer& w, const SignedUpdate& update);
// Writes the whole member: the key "policy", then the object with its four members.
void write_routing_policy(common::json::Writer& w, const RoutingPolicy& policy);

common::Result<Profile> read_profile(const common::json::Value& v);
common::Result<VlessProfile> read_vless_profile(const common::json::Value& v);
common::Result<RoutingPolicy> read_routing_policy(const common::json::Value& v);
common::Result<SignedUpdate> read_signed_update(const common::json::Value& v);

}  // namespace ovrim::pipe

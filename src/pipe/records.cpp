/*
 * Turns four kinds of record into JSON and back: profile, VLESS profile, routing policy and signed
 * update. A read goes through read_record, which checks for an object and lets
 * fields::read_members walk it by the record's Shape; the walk hands a field's table index and
 * value to that record's field reader, which fills the matching member. The first refusal ends the
 * read, and the half-filled record is dropped. Writers work straight on a json::Writer and spell
 * the keys out again, so a key has to be changed both in its table and in its writer.
 */
#include "pipe/records.hpp"

#include <array>

#include "pipe/fields.hpp"

namespace ovrim::pipe {

namespace {

namespace json = common::json;
using common::Status;
using fields::Field;
using fields::Shape;

// The position in the table is the index that read_profile_field switches on, so entries cannot be
// moved or inserted without renumbering its cases. "handshakeSeed" is the one entry marked false,
// and also the one that write_profile may leave out.
constexpr std::array<Field, 11> kProfileFields{{
    {"deviceID", true},
    {"revision", true},
    {"serverPublicKey", true},
    {"endpointAddress", true},
    {"endpointPort", true},
    {"ipv4Address", true},
    {"ipv6Address", true},
    {"dnsServers", true},
    {"mtu", true},
    {"leaseExpiresAt", true},
    {"handshakeSeed", false},
}};
// The order is tied to the cases of read_vless_field: "uuid" at index 5, for example, is read
// there as a UUID and its neighbours as text.
constexpr std::array<Field, 9> kVlessFields{{
    {"serverAddress", true},
    {"serverPort", true},
    {"serverName", true},
    {"publicKey", true},
    {"shortId", true},
    {"uuid", true},
    {"flow", true},
    {"fingerprint", true},
    {"leaseExpiresAt", true},
}};
// The order is tied to the cases of read_policy_field. The three lists are marked false, yet
// write_routing_policy writes them even when they are empty.
constexpr std::array<Field, 4> kRoutingPolicyFields{{
    {"countryRouting", true},
    {"sites", false},
    {"hosts", false},
    {"apps", false},
}};
constexpr std::array<Field, 2> kUpdateFields{{
    {"payload", true},
    {"signature", true},
}};

// The name ends up in refusals, for example "profile is not an object".
constexpr Shape kProfileShape{"profile", kProfileFields};
constexpr Shape kVlessShape{"vless profile", kVlessFields};
constexpr Shape kPolicyShape{"routing policy", kRoutingPolicyFields};
constexpr Shape kUpdateShape{"signed update", kUpdateFields};

Status read_ipv4(const json::Value& v, common::Ipv4Bytes& out) {
  if (!v.is_string()) return fields::refusal("not a string");
  // The length is checked before parsing, so an overlong string gets its own refusal and is not
  // parsed at all.
  if (v.as_string().size() > common::kMaxIpv4TextLength) return fields::refusal("too long");
  const auto parsed = common::parse_ipv4(v.as_string());
  if (!parsed) return fields::refusal("not a dotted-decimal IPv4 address");
  out = *parsed;
  return {};
}

Status read_ipv6(const json::Value& v, common::Ipv6Bytes& out) {
  if (!v.is_string()) return fields::refusal("not a string");
  const auto parsed = common::parse_ipv6(v.as_string());
  if (!parsed) return fields::refusal("not an IPv6 address");
  out = *parsed;
  return {};
}

Status read_ip_list(const json::Value& v, std::vector<common::IpAddress>& out) {
  if (!v.is_array()) return fields::refusal("not an array");
  // Starts from an empty list, so old contents do not mix with the new. If a later element is
  // refused, the addresses before it stay in `out`; read_record then drops the whole record, so
  // callers do not see them.
  out.clear();
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    // An element that is not a string takes the same way out as text that does not parse, and both
    // get one refusal.
    const auto parsed = item.is_string() ? common::parse_ip(item.as_string()) : std::nullopt;
    if (!parsed) return fields::refusal("an element is not an IP address");
    out.push_back(*parsed);
  }
  return {};
}

// Checks that `v` is an object and reads its members into `record`.
template <class Record, class OnField>
common::Result<Record> read_record(const Shape& shape, const json::Value& v, OnField&& on_field) {
  if (!v.is_object()) return fields::refusal(std::string(shape.name) + " is not an object");
  // Value-initialized, so a member whose field is not read keeps its default, such as an empty
  // list or an unset optional.
  Record record{};
  // The walk knows only indexes and values; this lambda adds the record being filled, which lets
  // one walk serve the four record types.
  auto status = fields::read_members(
      shape, v.as_object(),
      [&](std::size_t i, const json::Value& value) { return on_field(record, i, value); });
  if (!status) return std::move(status).error();
  return record;
}

Status read_profile_field(Profile& p, std::size_t i, const json::Value& v) {
  switch (i) {
    case 0:
      return fields::read_uuid(v, p.device_id);
    case 1:
      return fields::read_unsigned(v, p.revision);
    case 2:
      return fields::read_text(v, p.server_public_key);
    case 3:
      return fields::read_text(v, p.endpoint_address);
    case 4:
      return fields::read_unsigned(v, p.endpoint_port);
    case 5:
      return read_ipv4(v, p.ipv4_address);
    case 6:
      return read_ipv6(v, p.ipv6_address);
    case 7:
      return read_ip_list(v, p.dns_servers);
    case 8:
      return fields::read_unsigned(v, p.mtu);
    case 9:
      return fields::read_unsigned(v, p.lease_expires_at);
    // Index 10, "handshakeSeed". Being the default, it would also catch the index of a field added
    // to the table without a case of its own.
    default:
      // An explicit null leaves the optional unset, the same result as a missing member.
      if (v.is_null()) return {};
      // emplace() makes the optional hold a value first, so that read_unsigned has a number to
      // write into.
      return fields::read_unsigned(v, p.handshake_seed.emplace());
  }
}

Status read_vless_field(VlessProfile& p, std::size_t i, const json::Value& v) {
  switch (i) {
    case 0:
      return fields::read_text(v, p.server_address);
    case 1:
      return fields::read_unsigned(v, p.server_port);
    case 2:
      return fields::read_text(v, p.server_name);
    case 3:
      return fields::read_text(v, p.public_key);
    case 4:
      return fields::read_text(v, p.short_id);
    case 5:
      return fields::read_uuid(v, p.uuid);
    case 6:
      return fields::read_text(v, p.flow);
    case 7:
      return fields::read_text(v, p.fingerprint);
    // Index 8, "leaseExpiresAt". A new table entry needs its own case above, or it would be read
    // into this member.
    default:
      return fields::read_unsigned(v, p.lease_expires_at);
  }
}

Status read_policy_field(RoutingPolicy& p, std::size_t i, const json::Value& v) {
  switch (i) {
    case 0:
      return fields::read_bool(v, p.country_routing);
    case 1:
      return fields::read_text_list(v, p.sites);
    case 2:
      return fields::read_text_list(v, p.hosts);
    // Index 3, "apps".
    default:
      return fields::read_text_list(v, p.apps);
  }
}

Status read_update_field(SignedUpdate& u, std::size_t i, const json::Value& v) {
  // Index 0 is "payload" and index 1 "signature", as in kUpdateFields. Both are taken as plain
  // text, and the signature is not verified here.
  return fields::read_text(v, i == 0 ? u.payload : u.signature);
}

// Writes the key for an empty list too, which gives [] and not a missing member.
void write_text_list(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& item : list) w.string(item);
  w.end_array();
}

}  // namespace

// Writes the object without a key, so the caller decides where it stands. The addresses and the
// UUID are held in binary form and are formatted here as the text that the readers parse.
void write_profile(json::Writer& w, const Profile& p) {
  w.begin_object();
  w.key("deviceID").string(common::format_uuid(p.device_id));
  w.key("revision").unsigned_integer(p.revision);
  w.key("serverPublicKey").string(p.server_public_key);
  w.key("endpointAddress").string(p.endpoint_address);
  w.key("endpointPort").unsigned_integer(p.endpoint_port);
  w.key("ipv4Address").string(common::format_ipv4(p.ipv4_address));
  w.key("ipv6Address").string(common::format_ipv6(p.ipv6_address));
  w.key("dnsServers").begin_array();
  for (const auto& server : p.dns_servers) w.string(common::format_ip(server));
  w.end_array();
  w.key("mtu").unsigned_integer(p.mtu);
  w.key("leaseExpiresAt").unsigned_integer(p.lease_expires_at);
  // An unset seed is left out, not written as null; read_profile gives back an unset optional for
  // either form.
  if (p.handshake_seed) w.key("handshakeSeed").unsigned_integer(*p.handshake_seed);
  w.end_object();
}

void write_vless_profile(json::Writer& w, const VlessProfile& p) {
  w.begin_object();
  w.key("serverAddress").string(p.server_address);
  w.key("serverPort").unsigned_integer(p.server_port);
  w.key("serverName").string(p.server_name);
  w.key("publicKey").string(p.public_key);
  w.key("shortId").string(p.short_id);
  w.key("uuid").string(common::format_uuid(p.uuid));
  w.key("flow").string(p.flow);
  w.key("fingerprint").string(p.fingerprint);
  w.key("leaseExpiresAt").unsigned_integer(p.lease_expires_at);
  w.end_object();
}

// Unlike the other record writers, this one also writes its own key, "policy", so it has to be
// called inside an open object.
void write_routing_policy(json::Writer& w, const RoutingPolicy& p) {
  w.key("policy").begin_object();
  w.key("countryRouting").boolean(p.country_routing);
  write_text_list(w, "sites", p.sites);
  write_text_list(w, "hosts", p.hosts);
  write_text_list(w, "apps", p.apps);
  w.end_object();
}

void write_signed_update(json::Writer& w, const SignedUpdate& u) {
  w.begin_object();
  w.key("payload").string(u.payload);
  w.key("signature").string(u.signature);
  w.end_object();
}

common::Result<Profile> read_profile(const json::Value& v) {
  return read_record<Profile>(kProfileShape, v, read_profile_field);
}

common::Result<VlessProfile> read_vless_profile(const json::Value& v) {
  return read_record<VlessProfile>(kVlessShape, v, read_vless_field);
}

// Expects the policy object itself. The "policy" key that write_routing_policy puts in front of it
// has to be resolved by the caller first.
common::Result<RoutingPolicy> read_routing_policy(const json::Value& v) {
  return read_record<RoutingPolicy>(kPolicyShape, v, read_policy_field);
}

common::Result<SignedUpdate> read_signed_update(const json::Value& v) {
  return read_record<SignedUpdate>(kUpdateShape, v, read_update_field);
}

}  // namespace ovrim::pipe

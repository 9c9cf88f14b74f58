/*
 * Derives a stable identity for a gateway from the attempt's settings. The fields are written as a
 * JSON array behind a label for the protocol, checked by parsing, and hashed. Changing a field, or
 * the order in which fields are written, gives a different identity.
 */
#include "connection/config/gateway_identity.hpp"

#include "common/ip_text.hpp"
#include "common/json.hpp"
#include "connection/config/digest.hpp"

namespace ovrim::connection {

namespace {

namespace json = common::json;

// The program version is part of every identity: a new version starts afresh.
constexpr std::string_view kProgramVersion = OVRIM_VERSION;

void write_wireguard(json::StringWriter& w, const pipe::Profile& p) {
  w.string(kProgramVersion)
      .string(p.endpoint_address)
      .unsigned_integer(p.endpoint_port)
      .string(p.server_public_key)
      .begin_array();
  // The servers are written in profile order, so the same servers in another order give another
  // identity.
  for (const auto& server : p.dns_servers) w.string(common::format_ip(server));
  w.end_array().unsigned_integer(p.mtu);
}

// The lease's UUID is not written, so a new one alone keeps the identity.
void write_vless(json::StringWriter& w, const pipe::VlessProfile& v, const pipe::Profile& p) {
  w.string(kProgramVersion)
      .string(v.server_address)
      .unsigned_integer(v.server_port)
      .string(v.server_name)
      .string(v.public_key)
      .string(v.short_id)
      .string(v.flow)
      .string(v.fingerprint)
      .unsigned_integer(p.mtu);
}

}  // namespace

common::Result<std::string> gateway_context(const AttemptConfig& attempt) {
  const bool vless = attempt.kind == AdapterKind::vlessReality;
  // Checked before the lease is dereferenced below.
  if (vless && !attempt.vless) {
    return common::make_error(kInvalidConfiguration, "gateway context: VLESS lease missing");
  }
  std::string preimage(vless ? kVlessGatewayLabel : kWireGuardGatewayLabel);
  // The zero byte ends the label, keeping it apart from the JSON. The array's start is noted after
  // it, so that only the JSON is parsed.
  preimage.push_back('\0');
  const std::size_t array_start = preimage.size();
  json::StringWriter w(preimage);
  w.begin_array();
  if (vless) {
    write_vless(w, *attempt.vless, attempt.profile);
  } else {
    write_wireguard(w, attempt.profile);
  }
  w.end_array();
  // The strict reader refuses what is not well-formed UTF-8, which JSON text must be.
  if (!json::parse(std::string_view(preimage).substr(array_start))) {
    return common::make_error(kInvalidConfiguration, "gateway context: text is not UTF-8");
  }
  // The hash covers label, zero byte and array, and comes out as 64 characters.
  return sha256_hex(preimage);
}

}  // namespace ovrim::connection

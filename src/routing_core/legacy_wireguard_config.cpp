/*
 * Turns the JSON of a WireGuard endpoint into a checked configuration and then into the text that
 * configures the device. Decoding settles shape alone: known keys, right types and numbers that
 * fit their fields. `validate` then applies ranges and the rules between values, and
 * `uapi_set_text` relies on both having passed, because it reads the single peer without checking
 * that there is one. Every refusal gives the same error, so the caller does not learn which rule
 * failed.
 */
#include <algorithm>
#include <initializer_list>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "routing_core/legacy_wireguard.hpp"

namespace ovrim::routing_core {

namespace {

using common::json::Type;
using common::json::Value;

// The argument must already be known to be an object; the callers test that first in the same
// condition.
bool only_keys(const Value& object, std::initializer_list<std::string_view> allowed) {
  return std::all_of(object.as_object().begin(), object.as_object().end(), [&](const auto& m) {
    return std::find(allowed.begin(), allowed.end(), m.key_view()) != allowed.end();
  });
}

bool read_text(const Value& object, std::string_view key, std::string& out) {
  const Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return false;
  out.assign(v->as_string());
  return true;
}

// Negative numbers, strings and values above `max` all fail. With `max` no larger than 32 bits the
// cast below cannot lose anything.
bool read_uint(const Value& object, std::string_view key, std::uint32_t max, std::uint32_t& out) {
  const Value* v = object.find(key);
  if (v == nullptr || !v->is_unsigned() || v->as_unsigned() > max) return false;
  out = static_cast<std::uint32_t>(v->as_unsigned());
  return true;
}

bool read_texts(const Value& object, std::string_view key, std::vector<std::string>& out) {
  const Value* v = object.find(key);
  if (v == nullptr || !v->is_array()) return false;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return false;
    out.emplace_back(item.as_string());
  }
  return true;
}

bool read_secret(const Value& object, std::string_view key, common::SecretString& out) {
  const Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return false;
  out = common::SecretString(v->as_string());
  return true;
}

engine::Outcome<AlternativePeer> decode_peer(const Value& v) {
  if (!v.is_object() || !only_keys(v, {"address", "port", "public_key", "allowed_ips",
                                       "persistent_keepalive_interval"})) {
    return invalid_configuration();
  }
  AlternativePeer p;
  if (!read_text(v, "address", p.address) || !read_uint(v, "port", 65535, p.port) ||
      !read_secret(v, "public_key", p.public_key) || !read_texts(v, "allowed_ips", p.allowed_ips) ||
      !read_uint(v, "persistent_keepalive_interval", 65535, p.persistent_keepalive_interval)) {
    return invalid_configuration();
  }
  return p;
}

bool unspecified_or_multicast(const common::IpAddress& a) {
  const auto b = a.octets();
  if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; })) return true;
  if (a.family == common::IpFamily::kV4) return (b[0] & 0xF0) == 0xE0;
  return b[0] == 0xFF;
}

// Decodes to exactly 32 bytes; the bytes are wiped when the check is done.
bool is_key(std::string_view text) {
  const auto bytes = common::base64_decode_secret(text);
  return bytes && bytes->size() == 32;
}

bool valid_addresses(const std::vector<std::string>& address) {
  if (address.size() != 2) return false;
  bool seen4 = false;
  bool seen6 = false;
  for (const auto& text : address) {
    const auto p = engine::IpPrefix::parse(text);
    if (!p) return false;
    const bool v4 = p->address.family == common::IpFamily::kV4;
    if (p->length != (v4 ? 32 : 128) || unspecified_or_multicast(p->address)) return false;
    bool& seen = v4 ? seen4 : seen6;
    if (seen) return false;
    seen = true;
  }
  return seen4 && seen6;
}

void append_hex(common::WipingString& out, std::span<const std::uint8_t> bytes) {
  for (const auto b : bytes) {
    out.push_back(common::kLowerHexDigits[b >> 4]);
    out.push_back(common::kLowerHexDigits[b & 0xF]);
  }
}

}  // namespace

engine::Outcome<AlternativeConfig> decode_alternative(const Value& v) {
  if (!v.is_object() || !only_keys(v, {"type", "tag", "system", "mtu", "address", "private_key",
                                       "listen_port", "bind_interface", "peers"})) {
    return invalid_configuration();
  }
  AlternativeConfig c;
  std::string type;
  if (!read_text(v, "type", type) || type != "wireguard" || !read_text(v, "tag", c.tag) ||
      !read_uint(v, "mtu", 0xFFFFFFFFu, c.mtu) || !read_texts(v, "address", c.address) ||
      !read_secret(v, "private_key", c.private_key) ||
      !read_text(v, "bind_interface", c.bind_interface)) {
    return invalid_configuration();
  }
  // `system` and `listen_port` may be absent and then keep their defaults, false and 0; when
  // present they must still have the right type.
  if (const Value* s = v.find("system")) {
    if (!s->is_bool()) return invalid_configuration();
    c.system = s->as_bool();
  }
  if (v.find("listen_port") != nullptr && !read_uint(v, "listen_port", 65535, c.listen_port)) {
    return invalid_configuration();
  }
  const Value* peers = v.find("peers");
  if (peers == nullptr || !peers->is_array()) return invalid_configuration();
  for (const auto& item : peers->as_array()) {
    auto peer = decode_peer(item);
    if (!peer) return std::move(peer).error();
    c.peers.push_back(std::move(*peer));
  }
  return c;
}

engine::Status validate(const AlternativeConfig& c) {
  // The peer count belongs in this first group because the code after it takes `peers.front()`,
  // which is undefined on an empty vector.
  const bool ok = !c.system && !c.tag.empty() && c.tag.size() <= kMaxEndpointTagBytes &&
                  !c.bind_interface.empty() && c.bind_interface.size() <= kMaxBindInterfaceBytes &&
                  c.mtu >= kMinLegacyMtu && c.mtu <= kMaxLegacyMtu && c.peers.size() == 1 &&
                  valid_addresses(c.address) && is_key(c.private_key.view());
  if (!ok) return invalid_configuration();
  const auto& peer = c.peers.front();
  const auto address = common::parse_ip(peer.address);
  // The address must be an IP literal, so a host name fails here. The allowed list is compared as
  // text and in order, so the same two prefixes swapped are refused.
  if (!address || unspecified_or_multicast(*address) || peer.port == 0 ||
      peer.allowed_ips != std::vector<std::string>{"0.0.0.0/0", "::/0"} ||
      !is_key(peer.public_key.view())) {
    return invalid_configuration();
  }
  return {};
}

std::string legacy_adapter_name(std::int64_t unix_nanoseconds) {
  // Going through unsigned makes the mask well defined for any input. The kept 48 bits wrap after
  // 2^48 ns, about 78 hours, so names are distinct only within that span.
  auto low = static_cast<std::uint64_t>(unix_nanoseconds) & 0xFFFF'FFFF'FFFFu;
  std::string name = "OvrimVPN ";
  char digits[12];
  // Filled from the right, one nibble per step, so small values keep their leading zeros. The
  // array has no terminator, hence the explicit length in `append`.
  for (int i = 11; i >= 0; --i, low >>= 4) digits[i] = common::kLowerHexDigits[low & 0xF];
  name.append(digits, sizeof digits);
  return name;
}

// Precondition: `validate` accepted the configuration. A key that failed to decode would otherwise
// leave an empty value in the text instead of an error.
common::SecretString uapi_set_text(const AlternativeConfig& c) {
  const auto& peer = c.peers.front();
  const auto private_key = common::base64_decode_secret(c.private_key.view());
  const auto public_key = common::base64_decode_secret(peer.public_key.view());
  const auto address = common::parse_ip(peer.address);
  common::WipingString text;
  // A validated endpoint gives fewer than 350 characters, so the buffer holding the private key
  // does not have to grow and move.
  text.reserve(512);
  if (c.listen_port != 0) {
    text += "listen_port=";
    text += std::to_string(c.listen_port);
    text += '\n';
  }
  text += "private_key=";
  if (private_key) append_hex(text, *private_key);
  // The order matters: in this protocol `public_key` opens a peer's section, and the endpoint,
  // allowed prefixes and keepalive after it apply to that peer.
  text += "\nreplace_peers=true\npublic_key=";
  if (public_key) append_hex(text, *public_key);
  text += "\nendpoint=";
  if (address && address->family == common::IpFamily::kV6) {
    // Brackets separate an IPv6 address from the port, as in [2001:db8::1]:51820.
    text += '[';
    text += common::format_ip(*address);
    text += ']';
  } else if (address) {
    text += common::format_ip(*address);
  }
  text += ':';
  text += std::to_string(peer.port);
  text += "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=";
  text += std::to_string(peer.persistent_keepalive_interval);
  text += '\n';
  return common::SecretString(std::string_view(text.data(), text.size()));
}

}  // namespace ovrim::routing_core

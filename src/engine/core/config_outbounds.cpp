// Outbounds ("direct", "vless") and the WireGuard endpoint of the configuration.

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/uuid.hpp"
#include "engine/core/config_reader.hpp"

namespace ovrim::engine {

namespace {

// Reads an optional address that must belong to the given family, so "::1" under
// inet4_bind_address is an error. On failure out is left unchanged.
Status read_bind_address(Fields& f, std::string_view key, IpFamily family,
                         std::optional<IpAddress>& out) {
  std::string text;
  if (auto st = f.text(key, text); !st) return st;
  // An absent key leaves out unset. A key written with an empty string does not return here and
  // has to pass the address check.
  if (!f.has(key) && text.empty()) return {};
  const auto a = common::parse_ip(text);
  if (!a || a->family != family) return f.invalid(key, "not an address of its family");
  out = *a;
  return {};
}

Status read_direct(Fields& f, DirectOutboundOptions& out) {
  Status st;
  if (st = f.text("bind_interface", out.bind_interface); !st) return st;
  if (st = read_bind_address(f, "inet4_bind_address", IpFamily::kV4, out.inet4_bind_address); !st) {
    return st;
  }
  return read_bind_address(f, "inet6_bind_address", IpFamily::kV6, out.inet6_bind_address);
}

// Accepts up to 16 hex digits, which is 8 bytes. The empty string passes too, so short_id may be
// left out; "0x12" fails on the "x".
bool is_short_id(std::string_view s) {
  if (s.size() > 16) return false;
  for (char c : s) {
    if (common::hex_digit_value(c) < 0) return false;
  }
  return true;
}

Status read_reality(const json::Value& v, const std::string& path, VlessOutboundOptions& out) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  Status st;
  if (st = f->boolean("enabled", out.reality_enabled); !st) return st;
  if (st = f->text("public_key", out.reality_public_key); !st) return st;
  if (st = f->text("short_id", out.reality_short_id); !st) return st;
  // The key and the short id are checked just when the block is enabled, so a disabled block may
  // be incomplete. The decoded key serves this check alone; the options keep the text. 32 bytes
  // take 43 base64url characters without padding.
  if (out.reality_enabled) {
    const auto key = common::base64url_decode(out.reality_public_key);
    if (!key || key->size() != 32) return f->invalid("public_key", "not a 32-byte key");
    if (!is_short_id(out.reality_short_id)) return f->invalid("short_id", "not a short id");
  }
  return f->finish();
}

Status read_utls(const json::Value& v, const std::string& path, VlessOutboundOptions& out) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  Status st;
  if (st = f->boolean("enabled", out.utls_enabled); !st) return st;
  if (st = f->text("fingerprint", out.utls_fingerprint); !st) return st;
  // An enabled block must name a fingerprint. Whether the name is a known one is not decided here.
  if (out.utls_enabled && out.utls_fingerprint.empty()) {
    return f->invalid("fingerprint", "missing");
  }
  return f->finish();
}

Status read_tls(const json::Value& v, const std::string& path, VlessOutboundOptions& out) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  Status st;
  if (st = f->boolean("enabled", out.tls_enabled); !st) return st;
  if (st = f->text("server_name", out.server_name); !st) return st;
  // st is assigned inside the condition: without the key, u is null and the reader is not called;
  // with it, the branch is taken on failure.
  if (const auto* u = f->take("utls"); u && !(st = read_utls(*u, f->path_of("utls"), out))) {
    return st;
  }
  if (const auto* r = f->take("reality");
      r && !(st = read_reality(*r, f->path_of("reality"), out))) {
    return st;
  }
  // Tested after both blocks are read, so the result does not depend on the order of keys in the
  // JSON.
  if (out.reality_enabled && !out.tls_enabled) return f->invalid("reality", "needs TLS");
  return f->finish();
}

// Leaves finish() to read_outbound, which calls it once the keys of the chosen type have been
// read.
Status read_vless(Fields& f, VlessOutboundOptions& out) {
  Status st;
  std::uint64_t port = 0;
  if (st = f.text("server", out.server, true); !st) return st;
  if (st = f.number("server_port", 65535, port, true); !st) return st;
  // The bound given to number() is an upper one, so zero needs its own test.
  if (port == 0) return f.invalid("server_port", "zero");
  out.server_port = static_cast<std::uint16_t>(port);
  if (st = f.text("uuid", out.uuid, true); !st) return st;
  // 36 characters is the length of 32 hex digits with four hyphens. The text must have that length
  // and also parse.
  if (out.uuid.size() != 36 || !common::parse_uuid(out.uuid)) {
    return f.invalid("uuid", "not a UUID");
  }
  if (st = f.text("flow", out.flow); !st) return st;
  // Empty passes, so the key may be left out; the same holds for packet_encoding.
  if (!out.flow.empty() && out.flow != "xtls-rprx-vision") return f.invalid("flow", "unknown");
  if (st = f.text("packet_encoding", out.packet_encoding); !st) return st;
  if (!out.packet_encoding.empty() && out.packet_encoding != "xudp") {
    return f.invalid("packet_encoding", "unknown");
  }
  if (st = f.text("bind_interface", out.bind_interface); !st) return st;
  if (const auto* t = f.take("tls"); t && !(st = read_tls(*t, f.path_of("tls"), out))) return st;
  return {};
}

// Reads a required base64 key and checks that it decodes to 32 bytes, which is 44 characters with
// padding. The text is already in out when the check fails, so a caller reading a private key must
// wipe it on failure too.
Status read_key(Fields& f, std::string_view key, std::string& out) {
  if (auto st = f.text(key, out, true); !st) return st;
  auto bytes = common::base64_decode_secret(out);
  if (!bytes || bytes->size() != 32) return f.invalid(key, "not a 32-byte key");
  return {};
}

Status read_peer(const json::Value& v, const std::string& path, WireGuardPeerOptions& out) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  Status st;
  std::uint64_t n = 0;
  if (st = f->text("address", out.address, true); !st) return st;
  if (!common::parse_ip(out.address)) return f->invalid("address", "not an address");
  if (st = f->number("port", 65535, n, true); !st) return st;
  if (n == 0) return f->invalid("port", "zero");
  out.port = static_cast<std::uint16_t>(n);
  if (st = read_key(*f, "public_key", out.public_key); !st) return st;
  if (st = f->prefixes("allowed_ips", out.allowed_ips); !st) return st;
  // Cleared because n still holds the port: with port 51820 and no keepalive key, the interval
  // would otherwise become 51820.
  n = 0;
  if (st = f->number("persistent_keepalive_interval", 65535, n); !st) return st;
  out.persistent_keepalive_interval = static_cast<std::uint16_t>(n);
  return f->finish();
}

}  // namespace

// The type decides which member is filled, direct or vless; the other keeps its defaults.
Status read_outbound(const json::Value& v, const std::string& path, OutboundOptions& out) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  Status st;
  if (st = f->type_and_tag(out.type, out.tag); !st) return st;
  if (out.type == "direct") {
    st = read_direct(*f, out.direct);
  } else if (out.type == "vless") {
    st = read_vless(*f, out.vless);
  } else {
    return f->invalid("type", "unknown outbound type");
  }
  if (!st) return st;
  return f->finish();
}

Status read_endpoint(const json::Value& v, const std::string& path, WireGuardEndpointOptions& out) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  Status st;
  // Kept local because a single type is accepted, so there is nothing to store.
  std::string type;
  std::uint64_t n = 0;
  if (st = f->type_and_tag(type, out.tag); !st) return st;
  if (type != "wireguard") return f->invalid("type", "unknown endpoint type");
  if (st = f->boolean("system", out.system); !st) return st;
  if (st = f->number("mtu", 65535, n); !st) return st;
  out.mtu = static_cast<std::uint32_t>(n);
  if (st = f->prefixes("address", out.address); !st) return st;
  std::string key;
  // The result is looked at after the wipe. Returning at once on a bad key would leave its text
  // behind in the local string.
  st = read_key(*f, "private_key", key);
  out.private_key = common::SecretString(key);
  common::secure_wipe(key.data(), key.size());
  if (!st) return st;
  if (st = f->text("bind_interface", out.bind_interface); !st) return st;
  st = f->objects("peers", [&](const json::Value& item, const std::string& p) {
    out.peers.emplace_back();
    return read_peer(item, p, out.peers.back());
  });
  if (!st) return st;
  // Cleared for the same reason as in read_peer: an mtu of 1420 would otherwise become the listen
  // port. Here 0 is accepted, unlike for a peer's port.
  n = 0;
  if (st = f->number("listen_port", 65535, n); !st) return st;
  out.listen_port = static_cast<std::uint16_t>(n);
  return f->finish();
}

}  // namespace ovrim::engine

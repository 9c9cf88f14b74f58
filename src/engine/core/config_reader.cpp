/*
 * Turns the configuration text into an Options value or the first error met. The text is parsed as
 * JSON, the root object is opened as Fields, and the sections are read in a fixed order, some by
 * readers defined in other files. Readers fill their part of Options in place and pass a failure
 * straight up. The value is built locally and returned after the whole document has been accepted,
 * so callers do not see a partial one.
 */
#include "engine/core/config_reader.hpp"

#include <charconv>

namespace ovrim::engine {

namespace {

Status read_log(const json::Value& v, Options& out) {
  auto f = Fields::of(v, "log");
  if (!f) return std::move(f).error();
  if (auto st = f->boolean("disabled", out.log_disabled); !st) return st;
  return f->finish();
}

// Appends plain IP addresses to out and stops at the first text that does not parse.
Status read_address_list(Fields& f, std::string_view key, std::vector<IpAddress>& out) {
  std::vector<std::string> texts;
  if (auto st = f.texts(key, texts); !st) return st;
  for (const auto& t : texts) {
    auto a = common::parse_ip(t);
    if (!a) return f.invalid(key, "not an address");
    out.push_back(*a);
  }
  return {};
}

Status read_inbound(const json::Value& v, const std::string& path, TunInboundOptions& out) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  std::string type;
  if (auto st = f->text("type", type, true); !st) return st;
  // Checked before the other keys, so an entry of another kind is reported as such and not by a
  // fault in one of its keys.
  if (type != "tun") return f->invalid("type", "unknown inbound type");
  std::uint64_t mtu = 0;
  Status st;
  if (st = f->text("tag", out.tag); !st) return st;
  if (st = f->text("interface_name", out.interface_name); !st) return st;
  if (st = f->interface_addresses("address", out.address); !st) return st;
  if (st = f->number("mtu", 65535, mtu); !st) return st;
  out.mtu = static_cast<std::uint32_t>(mtu);
  if (st = f->boolean("auto_route", out.auto_route); !st) return st;
  if (st = f->boolean("strict_route", out.strict_route); !st) return st;
  if (st = f->text("stack", out.stack); !st) return st;
  // Empty stands for a key that was not given and is let through; dns_mode is treated the same
  // way.
  if (!out.stack.empty() && out.stack != "mixed" && out.stack != "system") {
    return f->invalid("stack", "unknown stack");
  }
  if (st = f->prefixes("route_exclude_address", out.route_exclude_address); !st) return st;
  if (st = f->text("dns_mode", out.dns_mode); !st) return st;
  if (!out.dns_mode.empty() && out.dns_mode != "hijack") {
    return f->invalid("dns_mode", "unknown mode");
  }
  if (st = read_address_list(*f, "dns_address", out.dns_address); !st) return st;
  return f->finish();
}

// "127.0.0.1:9090" or "[::1]:9090"; only loopback addresses are accepted, so the controller never
// listens beyond this machine.
Status read_listen(Fields& f, ControllerOptions& out) {
  std::string text;
  if (auto st = f.text("external_controller", text, true); !st) return st;
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:9090" splits into "[::1]" and "9090", and the brackets are then dropped.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return f.invalid("external_controller", "no port");
  std::string_view host(text.data(), colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto address = common::parse_ip(host);
  const std::string_view port_text(text.data() + colon + 1, text.size() - colon - 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The port must be digits to the end of the text: "90a" stops early, and 70000 parses but
  // exceeds 65535. Port 0 passes.
  if (!address || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port_text.empty() || port > 65535) {
    return f.invalid("external_controller", "not an address and port");
  }
  const IpAddress a = unmap_address(*address);
  const bool loopback =
      a.family == IpFamily::kV4 ? a.bytes[0] == 127 : a == *common::parse_ip("::1");
  if (!loopback) return f.invalid("external_controller", "not a loopback address");
  out.listen_address = a;
  out.listen_port = static_cast<std::uint16_t>(port);
  return {};
}

Status read_controller(const json::Value& v, ControllerOptions& out) {
  auto f = Fields::of(v, "experimental.clash_api");
  if (!f) return std::move(f).error();
  // Set as soon as the section proves to be an object, which tells a configured controller from
  // default options.
  out.present = true;
  Status st;
  if (st = read_listen(*f, out); !st) return st;
  std::string secret;
  if (st = f->text("secret", secret); !st) return st;
  out.secret = common::SecretString(secret);
  // Clears the local copy once the secret is in its SecretString.
  common::secure_wipe(secret.data(), secret.size());
  if (st = f->texts("access_control_allow_origin", out.access_control_allow_origin); !st) return st;
  if (st = f->boolean("access_control_allow_private_network",
                      out.access_control_allow_private_network);
      !st) {
    return st;
  }
  return f->finish();
}

Status read_experimental(const json::Value& v, Options& out) {
  auto f = Fields::of(v, "experimental");
  if (!f) return std::move(f).error();
  if (const auto* api = f->take("clash_api")) {
    if (auto st = read_controller(*api, out.controller); !st) return st;
  }
  return f->finish();
}

// The order here is the order of the calls, not that of the document, so with several mistakes the
// earliest section in this list is reported. A missing "log", "dns", "route" or "experimental"
// leaves its defaults.
Status read_sections(Fields& root, Options& out) {
  Status st;
  if (const auto* v = root.take("log"); v && !(st = read_log(*v, out))) return st;
  if (const auto* v = root.take("dns"); v && !(st = read_dns(*v, out.dns))) return st;
  st = root.objects("inbounds", [&](const json::Value& item, const std::string& path) {
    // The reference from back() is used just for this one call, so later growth of the vector
    // cannot leave it dangling.
    out.inbounds.emplace_back();
    return read_inbound(item, path, out.inbounds.back());
  });
  if (!st) return st;
  st = root.objects("outbounds", [&](const json::Value& item, const std::string& path) {
    out.outbounds.emplace_back();
    return read_outbound(item, path, out.outbounds.back());
  });
  if (!st) return st;
  st = root.objects("endpoints", [&](const json::Value& item, const std::string& path) {
    out.endpoints.emplace_back();
    return read_endpoint(item, path, out.endpoints.back());
  });
  if (!st) return st;
  if (const auto* v = root.take("route"); v && !(st = read_route(*v, out.route))) return st;
  if (const auto* v = root.take("experimental"); v && !(st = read_experimental(*v, out))) {
    return st;
  }
  return {};
}

}  // namespace

// Reads a whole number with the unit "ms" or "s": "300ms" gives 300 and "5s" gives 5 * 1000 = 5000
// milliseconds. "1.5s", "5m" and a bare number are refused.
Outcome<std::chrono::milliseconds> read_duration(std::string_view text) {
  std::uint64_t scale = 0;
  // Tested before "s", because "300ms" ends in "s" too and would leave "300m", which is not a
  // number.
  if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.size() > 1 && text.back() == 's') {
    scale = 1000;
    text.remove_suffix(1);
  } else {
    return Error::message("not a duration");
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The limit applies to the number before scaling, so the product is at most 86400000000 and
  // cannot overflow 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || n > 86400000) {
    return Error::message("not a duration");
  }
  return std::chrono::milliseconds(n * scale);
}

Outcome<Options> read_options(const json::Value& document) {
  auto root = Fields::of(document, "");
  if (!root) return Error::message("configuration: not an object");
  Options out;
  if (auto st = read_sections(*root, out); !st) return std::move(st).error();
  // Comes after read_sections, when the known sections have been taken from the root.
  if (auto st = root->finish(); !st) return std::move(st).error();
  return out;
}

// Parses the text and hands the document to the overload above; a syntax error is reported without
// its position.
Outcome<Options> read_options(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return Error::message("configuration: not JSON");
  return read_options(*doc);
}

}  // namespace ovrim::engine

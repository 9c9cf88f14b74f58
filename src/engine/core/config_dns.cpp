// The "dns" section: servers, rules and the resolver settings.

#include <algorithm>

#include "engine/core/config_reader.hpp"
#include "engine/core/dns_names.hpp"
#include "engine/core/text.hpp"

namespace ovrim::engine {

namespace {

// Reads one DNS server entry. The type is checked before the other keys, so an unknown type is
// reported first. The address must be an IP literal, since the text goes straight to parse_ip. The
// detour is stored without checking here that an outbound of that tag exists.
Status read_server(const json::Value& v, const std::string& path, DnsServerOptions& out) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  Status st;
  if (st = f->type_and_tag(out.type, out.tag); !st) return st;
  if (out.type != "udp" && out.type != "tcp") return f->invalid("type", "unknown server type");
  std::string server;
  if (st = f->text("server", server, true); !st) return st;
  const auto address = common::parse_ip(server);
  if (!address) return f->invalid("server", "not an address");
  out.server = *address;
  if (st = f->text("detour", out.detour); !st) return st;
  return f->finish();
}

// Accepts one value or a list, with names and numbers mixed: ["A", 28] stores the code found for
// "A" and then 28. A missing key and an empty list both leave out as it was.
Status read_query_types(Fields& f, std::vector<std::uint16_t>& out) {
  const json::Value* v = f.take("query_type");
  if (v == nullptr) return {};
  // Declared outside the branch because items may point to it during the loop below.
  json::Array single;
  const json::Array* items = nullptr;
  if (v->is_array()) {
    items = &v->as_array();
  } else {
    single.push_back(*v);
    items = &single;
  }
  for (const auto& item : *items) {
    if (item.is_string()) {
      const auto type = dns_type_from_name(item.as_string());
      if (!type) return f.invalid("query_type", "unknown record type");
      out.push_back(*type);
      continue;
    }
    // The bound of 65535 makes the cast to 16 bits lossless.
    auto n = read_number(item, 65535, f.path_of("query_type"));
    if (!n) return std::move(n).error();
    out.push_back(static_cast<std::uint16_t>(*n));
  }
  return {};
}

// Reads the action and then just the keys that belong to it: "route" must name a server, while
// "predefined" may leave out rcode and then answers with NOERROR. The server tag is not compared
// with the configured servers here.
Status read_rule_action(Fields& f, DnsRuleOptions& out) {
  Status st;
  if (st = f.text("action", out.action, true); !st) return st;
  if (out.action == "route") {
    if (st = f.text("server", out.server, true); !st) return st;
    return f.boolean("disable_cache", out.disable_cache);
  }
  if (out.action == "predefined") {
    std::string rcode = "NOERROR";
    if (st = f.text("rcode", rcode); !st) return st;
    const auto code = dns_rcode_from_name(rcode);
    if (!code) return f.invalid("rcode", "unknown response code");
    out.rcode = *code;
    return {};
  }
  return f.invalid("action", "unknown action");
}

// Fills one rule: first what it matches, then what it does. Domains pass through rule_name before
// they are stored, while rule_set tags are kept as written.
Status read_rule(const json::Value& v, const std::string& path, DnsRuleOptions& out) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  Status st;
  std::vector<std::string> domains;
  if (st = f->texts("domain", domains); !st) return st;
  for (const auto& d : domains) out.domain.push_back(rule_name(d));
  if (st = f->texts("rule_set", out.rule_set); !st) return st;
  if (st = read_query_types(*f, out.query_type); !st) return st;
  if (st = read_rule_action(*f, out); !st) return st;
  return f->finish();
}

}  // namespace

Status read_dns(const json::Value& v, DnsOptions& out) {
  auto f = Fields::of(v, "dns");
  if (!f) return std::move(f).error();
  Status st = f->objects("servers", [&](const json::Value& item, const std::string& path) {
    // The entry is appended before it is read, so a failure leaves a half-filled one in out. That
    // does no harm in read_options, which drops its Options on an error.
    out.servers.emplace_back();
    return read_server(item, path, out.servers.back());
  });
  if (!st) return st;
  st = f->objects("rules", [&](const json::Value& item, const std::string& path) {
    out.rules.emplace_back();
    return read_rule(item, path, out.rules.back());
  });
  if (!st) return st;
  if (st = f->text("final", out.final_server); !st) return st;
  if (st = f->boolean("reverse_mapping", out.reverse_mapping); !st) return st;
  // Answers are not remembered by address, so the mapping cannot be offered.
  if (out.reverse_mapping) return f->invalid("reverse_mapping", "not supported");
  // Stays 0 unless number() stores a value. The upper bound of 1048576 fits the 32-bit field.
  std::uint64_t capacity = 0;
  if (st = f->number("cache_capacity", 1u << 20, capacity); !st) return st;
  out.cache_capacity = static_cast<std::uint32_t>(capacity);
  return f->finish();
}

}  // namespace ovrim::engine

// The "route" section: route rules with their actions, and the rule sets; also the rules of a
// rule set's own format.

#include "engine/core/config_reader.hpp"

namespace ovrim::engine {

namespace {

// Takes either one number or a list of numbers, both through `add`, so `"port":53` and
// `"port":[53]` give the same result. A missing key leaves `out` as it was.
Status read_ports(Fields& f, std::vector<std::uint16_t>& out) {
  const json::Value* v = f.take("port");
  if (v == nullptr) return {};
  auto add = [&](const json::Value& item) -> Status {
    // The upper bound of 65535 is what makes the cast to 16 bits below lossless.
    auto n = read_number(item, 65535, f.path_of("port"));
    if (!n) return std::move(n).error();
    out.push_back(static_cast<std::uint16_t>(*n));
    return {};
  };
  if (!v->is_array()) return add(*v);
  for (const auto& item : v->as_array()) {
    if (auto st = add(item); !st) return st;
  }
  return {};
}

Status read_sniff(Fields& f, RuleActionOptions& out) {
  Status st;
  if (st = f.texts("sniffer", out.sniffer); !st) return st;
  for (const auto& s : out.sniffer) {
    if (s != "tls" && s != "http" && s != "quic") return f.invalid("sniffer", "unknown sniffer");
  }
  std::string timeout;
  if (st = f.text("timeout", timeout); !st) return st;
  // A missing timeout and an empty one look the same here; both leave `out.timeout` at the value
  // it already had.
  if (!timeout.empty()) {
    auto d = read_duration(timeout);
    if (!d) return f.invalid("timeout", "not a duration");
    out.timeout = *d;
  }
  return {};
}

// The action decides which further keys are taken. A key of another action, such as `no_drop`
// beside "route", stays untaken and makes `finish` in `read_rule` refuse the rule. A new action
// must therefore take its own keys here.
Status read_action(Fields& f, RuleActionOptions& out) {
  Status st;
  if (st = f.text("action", out.action, true); !st) return st;
  if (out.action == "route") return f.text("outbound", out.outbound, true);
  if (out.action == "reject") return f.boolean("no_drop", out.no_drop);
  if (out.action == "sniff") return read_sniff(f, out);
  if (out.action == "hijack-dns") return {};
  return f.invalid("action", "unknown action");
}

Status read_items(Fields& f, RouteRuleOptions& out) {
  Status st;
  if (st = read_ports(f, out.port); !st) return st;
  if (st = f.prefixes("ip_cidr", out.ip_cidr); !st) return st;
  if (st = f.boolean("ip_is_private", out.ip_is_private); !st) return st;
  std::uint64_t version = 0;
  // Presence is asked for separately because `version` stays 0 when the key is missing. Without
  // this, a rule with no `ip_version` would be refused as "not 4 or 6", or an explicit 0 would
  // pass as missing.
  const bool has_version = f.has("ip_version");
  // The bound of 6 turns away 7 and above; 0 to 3 and 5 get through and are caught by the check
  // below.
  if (st = f.number("ip_version", 6, version); !st) return st;
  if (has_version) {
    if (version != 4 && version != 6) return f.invalid("ip_version", "not 4 or 6");
    out.ip_version = static_cast<std::uint8_t>(version);
  }
  if (st = f.texts("rule_set", out.rule_set); !st) return st;
  return f.texts("protocol", out.protocol);
}

// Declared ahead because `read_logical` and `read_rule` call each other, one round for each level
// of nesting.
Status read_rule(const json::Value& v, const std::string& path, bool top, RouteRuleOptions& out);

// Takes only `mode` and `rules`. Match items such as `port` belong in the sub-rules; beside `mode`
// they are left over and refused by `finish`.
Status read_logical(Fields& f, RouteRuleOptions& out) {
  out.logical = true;
  Status st;
  if (st = f.text("mode", out.mode, true); !st) return st;
  if (out.mode != "and" && out.mode != "or") return f.invalid("mode", "not and/or");
  st = f.objects("rules", [&](const json::Value& item, const std::string& path) {
    // The new element is filled in place. The reference stays valid during the nested call, since
    // deeper rules are added to that element's own list and not to this one.
    out.rules.emplace_back();
    return read_rule(item, path, false, out.rules.back());
  });
  if (!st) return st;
  if (out.rules.empty()) return f.invalid("rules", "empty");
  return {};
}

// Reads the type first, as it selects the body: a missing type means a default rule. `finish` has
// to come last, because it refuses whatever keys the earlier steps did not take.
Status read_rule(const json::Value& v, const std::string& path, bool top, RouteRuleOptions& out) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  std::string type;
  Status st;
  if (st = f->text("type", type); !st) return st;
  if (type == "logical") {
    st = read_logical(*f, out);
  } else if (type.empty() || type == "default") {
    st = read_items(*f, out);
  } else {
    return f->invalid("type", "unknown rule type");
  }
  if (!st) return st;
  if (st = f->boolean("invert", out.invert); !st) return st;
  // Only a top-level rule has an action. In a sub-rule the key is not taken, so `finish` reports
  // it as unknown.
  if (top && !(st = read_action(*f, out.action))) return st;
  return f->finish();
}

// The type selects the keys: a local set needs `format` and `path`, an inline one carries its
// `rules`. Keys of the other kind are left over and refused by `finish`.
Status read_rule_set(const json::Value& v, const std::string& path, RuleSetOptions& out) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  Status st;
  if (st = f->type_and_tag(out.type, out.tag); !st) return st;
  if (out.type == "local") {
    if (st = f->text("format", out.format, true); !st) return st;
    if (out.format != "source") return f->invalid("format", "unknown format");
    if (st = f->text("path", out.path, true); !st) return st;
  } else if (out.type == "inline") {
    st = f->objects("rules", [&](const json::Value& item, const std::string& p) -> Status {
      auto rule = read_headless_rule(item, p);
      if (!rule) return std::move(rule).error();
      out.rules.push_back(std::move(*rule));
      return {};
    });
    if (!st) return st;
  } else {
    return f->invalid("type", "unknown rule-set type");
  }
  return f->finish();
}

}  // namespace

// Match items only: a headless rule has no type, `invert` or action, and such keys are refused.
// The result is handed out only when the whole rule was read.
Outcome<HeadlessRuleOptions> read_headless_rule(const json::Value& v, const std::string& path) {
  auto f = Fields::of(v, path);
  if (!f) return std::move(f).error();
  HeadlessRuleOptions out;
  Status st;
  if (st = f->texts("domain", out.domain); !st) return std::move(st).error();
  if (st = f->texts("domain_suffix", out.domain_suffix); !st) return std::move(st).error();
  if (st = f->prefixes("ip_cidr", out.ip_cidr); !st) return std::move(st).error();
  if (st = f->texts("process_path", out.process_path); !st) return std::move(st).error();
  if (st = f->finish(); !st) return std::move(st).error();
  return out;
}

// Fills `out` as it goes, so after an error it can hold part of the section, with the last rule or
// rule set half read. Use it only when the status is good.
Status read_route(const json::Value& v, RouteOptions& out) {
  auto f = Fields::of(v, "route");
  if (!f) return std::move(f).error();
  Status st = f->objects("rules", [&](const json::Value& item, const std::string& path) {
    out.rules.emplace_back();
    return read_rule(item, path, true, out.rules.back());
  });
  if (!st) return st;
  if (st = f->text("final", out.final_outbound); !st) return st;
  if (st = f->text("default_interface", out.default_interface); !st) return st;
  if (st = f->text("default_domain_resolver", out.default_domain_resolver); !st) return st;
  st = f->objects("rule_set", [&](const json::Value& item, const std::string& path) {
    out.rule_set.emplace_back();
    return read_rule_set(item, path, out.rule_set.back());
  });
  if (!st) return st;
  return f->finish();
}

}  // namespace ovrim::engine

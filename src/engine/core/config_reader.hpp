#pragma once
// The engine's strict configuration reader. It accepts exactly the members the engine knows, with
// their types and value ranges, and refuses everything else: an unknown key at any level, a value
// of the wrong type, a number out of range, an address or address block that does not parse. The
// texts of its errors name the member; they stay inside the process.

#include <string_view>

#include "common/json.hpp"
#include "engine/core/error.hpp"
#include "engine/core/json_fields.hpp"
#include "engine/core/options.hpp"

namespace ovrim::engine {

Outcome<Options> read_options(std::string_view json_text);
Outcome<Options> read_options(const json::Value& document);

// Parts of the reader shared with the rule-set files and the per-section readers.
Status read_dns(const json::Value& v, DnsOptions& out);
Status read_route(const json::Value& v, RouteOptions& out);
Status read_outbound(const json::Value& v, const std::string& path, OutboundOptions& out);
Status read_endpoint(const json::Value& v, const std::string& path, WireGuardEndpointOptions& out);
Outcome<HeadlessRuleOptions> read_headless_rule(const json::Value& v, const std::string& path);

// Texts such as "300ms", "2s": a whole number followed by "ms" or "s".
Outcome<std::chrono::milliseconds> read_duration(std::string_view text);

}  // namespace ovrim::engine

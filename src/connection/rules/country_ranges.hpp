#pragma once
// The built-in address ranges of Belarus and Russia, and the "country.json" rule set made of them.
//
// The text is generated from DB-IP data (IP geolocation by DB-IP, licensed CC BY 4.0; reduced to
// the two countries, with reviewed overrides and merged prefixes) by tools/country/ and compiled
// in from data/country-ranges.txt: header lines beginning "#", then one CIDR range per line.

#include <string>
#include <string_view>
#include <vector>

namespace ovrim::connection {

// The compiled-in text, byte for byte as committed.
std::string_view built_in_country_text();

// The range lines of a country text, in order: split at LF, a final CR dropped, white space
// trimmed at both ends, empty lines and lines beginning with "#" skipped. Ranges are taken
// verbatim, not parsed. The views point into `text`.
std::vector<std::string_view> split_country_ranges(std::string_view text);

// The ranges of the built-in text; computed on first use and shared for the life of the process.
const std::vector<std::string_view>& load_country_ranges();

// {"rules":[{"ip_cidr":[ranges]}],"version":3}, built anew on every call.
std::string build_country_rule_set(const std::vector<std::string_view>& ranges);

// The "country.json" text: with country routing every built-in range in one "ip_cidr" rule,
// otherwise the empty rule set. Each of the two texts is built on first request and then shared.
const std::string& country_rule_text(bool country_routing);

}  // namespace ovrim::connection

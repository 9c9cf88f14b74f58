#pragma once
// Public suffixes and registrable domains by the public-suffix list, private section included.
//
// Names are DNS names in their ASCII form: lower-case labels, international labels as "xn--"
// labels, no final dot. Matching is by bytes, so a name with an upper-case letter matches no rule
// in that label. Unlike the list's own "*" default, a name whose top-level label the list does not
// know has no public suffix and so no registrable domain: only suffixes the list names count.

#include <optional>
#include <string_view>

namespace ovrim::publicsuffix {

// The public suffix of `name` (a view into `name`), by the prevailing rule of the list; nullopt
// when no rule matches or a label is empty.
std::optional<std::string_view> public_suffix(std::string_view name);

// The public suffix of `name` with the one label in front of it (a view into `name`); nullopt
// when `name` has no public suffix or is itself one.
std::optional<std::string_view> registrable_domain(std::string_view name);

}  // namespace ovrim::publicsuffix

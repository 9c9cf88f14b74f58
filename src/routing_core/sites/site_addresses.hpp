#pragma once
// Which addresses may stand for a listed site, and the address blocks published for them.

#include <optional>
#include <string_view>

#include "engine/core/ip_prefix.hpp"

namespace ovrim::routing_core {

// True for an address a public site can answer with: an IPv4-mapped address is judged as IPv4;
// IPv4 outside the non-public blocks; inside 64:ff9b::/96 the embedded IPv4 address decides; any
// other IPv6 address only inside 2000::/3 and outside its non-public blocks.
bool public_candidate_ip(const engine::IpAddress& address);

// The /24 block around a public IPv4 address or the /120 block around a public IPv6 address;
// nullopt for any other address.
std::optional<engine::IpPrefix> candidate_prefix(const engine::IpAddress& address);

// A host name as a sniffer reports it that may name a listed site: at most 253 bytes, at least
// one dot, not an address, and every label 1 to 63 of "a"-"z", "0"-"9" and "-", with no "-" at
// either end.
bool valid_observed_site(std::string_view host);

}  // namespace ovrim::routing_core

#pragma once
// Names of DNS record types and response codes as the configuration writes them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovrim::engine {

// "A", "AAAA", "HTTPS", ... to the record type number; nullopt for an unknown name.
std::optional<std::uint16_t> dns_type_from_name(std::string_view name);
// "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED" to the response code.
std::optional<std::uint8_t> dns_rcode_from_name(std::string_view name);

}  // namespace ovrim::engine

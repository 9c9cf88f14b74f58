#pragma once
// The per-interface DNS servers of the Linux stand-in: "$OVRIM_ROOT/network/dns-servers", one
// "<interface name> <address>" per line. Lines that do not read are skipped; a missing file
// means no server anywhere.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/net/net_tables.hpp"

namespace ovrim::platform::net::linux_impl {

inline constexpr std::size_t kMaxDnsServersFileBytes = 65536;

std::map<std::string, std::vector<RawSocketAddress>> read_dns_servers(
    const std::filesystem::path& file);

}  // namespace ovrim::platform::net::linux_impl

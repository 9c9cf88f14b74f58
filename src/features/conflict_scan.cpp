/*
 * Finds running programs that may conflict over the network, either by a known product name or
 * because they own a UDP socket on the DNS port. scan_network_conflicts asks one shared scanner,
 * which answers from its cache or runs scan_conflicts_now. That takes the process list, gathers
 * the listeners' pids from the IPv4 and IPv6 tables, joins the two by pid and sorts the matches. A
 * source that fails adds no entries and reports no error.
 */
#include "features/conflict_scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/process_control.hpp"
#include "platform/process_info.hpp"

namespace ovrim::features {
namespace {

// The engine the routing core hosts has no other name than this stand-alone program's.
constexpr std::string_view kEngineProgram = "ovrimcore";

struct KnownProduct {
  // Compared with a lowered name that has lost its ".exe", so a key must be lower case and without
  // that ending. Several keys may share one display name.
  std::string_view key;
  std::string_view display;
};

constexpr KnownProduct kKnownProducts[] = {
    {"xray", "Xray"},
    {"v2ray", "V2Ray"},
    {kEngineProgram, kEngineProgram},
    {"clash", "Clash / Mihomo"},
    {"clash-meta", "Clash / Mihomo"},
    {"mihomo", "Clash / Mihomo"},
    {"openvpn", "OpenVPN"},
    {"openvpnserv", "OpenVPN"},
    {"ovpnconnector", "OpenVPN"},
    {"openvpnconnect", "OpenVPN"},
    {"wireguard", "WireGuard"},
    {"wireguard-go", "WireGuard"},
    {"tunnelblick", "Tunnelblick"},
    {"outline", "Outline"},
    {"outlineservice", "Outline"},
    {"windscribe", "Windscribe"},
    {"windscribe-service", "Windscribe"},
    {"windscribeservice", "Windscribe"},
    {"expressvpn", "ExpressVPN"},
    {"expressvpnd", "ExpressVPN"},
    {"expressvpnservice", "ExpressVPN"},
    {"protonvpn", "Proton VPN"},
    {"protonvpn-service", "Proton VPN"},
    {"protonvpnservice", "Proton VPN"},
    {"protonvpn.client", "Proton VPN"},
    {"nordvpn", "NordVPN"},
    {"nordvpnd", "NordVPN"},
    {"nordvpn-service", "NordVPN"},
    {"mullvad vpn", "Mullvad VPN"},
    {"mullvad-daemon", "Mullvad VPN"},
    {"cloudflare warp", "Cloudflare WARP"},
    {"warp-svc", "Cloudflare WARP"},
    {"dnscrypt-proxy", "DNSCrypt"},
    {"yogadns", "YogaDNS"},
    {"yogadnsservice", "YogaDNS"},
    {"nextdns", "NextDNS"},
    {"adguard", "AdGuard"},
    {"adguardsvc", "AdGuard"},
    {"adguardhome", "AdGuard"},
    {"tunnelbear", "TunnelBear"},
    {"tunnelbearvpn", "TunnelBear"},
    {"tunnelbear.service", "TunnelBear"},
    {"tunnelbear.maintenance", "TunnelBear"},
};

// The service's and the routing core's own executables, by their lowered full name.
constexpr std::array<std::string_view, 3> kOwnExecutables{"tormane.exe", "velmora.exe", "velmora"};

// Changes only A to Z and does not depend on the locale. The bytes of longer UTF-8 characters are
// all 0x80 or above, so they stay as they are.
std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // The bound keeps a name that ends in 0xC2 from being read past its end. 0xC2 0x85 is a
    // control, while 0xC2 0xA0, a no-break space, passes.
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Copies the bytes because the address may not be aligned for a 32-bit read; the value is taken in
// the machine's own byte order.
std::uint32_t read_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

std::set<std::uint32_t> dns_listeners_in_table(UdpFamily family,
                                               std::span<const std::uint8_t> buffer,
                                               std::uint32_t returned_size) {
  std::set<std::uint32_t> listeners;
  // Neither size is relied on alone: bytes beyond the reported size are not table data, and bytes
  // beyond the buffer must not be read.
  const std::size_t usable = std::min<std::size_t>(returned_size, buffer.size());
  if (usable < kUdpTableMinBytes) return listeners;
  const std::size_t row_bytes = family == UdpFamily::kV4 ? kUdp4RowBytes : kUdp6RowBytes;
  // The port and the owner are the last two 32-bit fields of a row of either family.
  const std::size_t port_offset = row_bytes - 8;
  // The table starts with a 32-bit row count, followed by the rows. The count is capped by the
  // whole rows that fit into the usable bytes, so a larger count cannot lead past the buffer.
  const std::size_t rows = std::min<std::size_t>(read_u32(buffer.data()), (usable - 4) / row_bytes);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint8_t* row = buffer.data() + 4 + i * row_bytes;
    // The port is in network byte order in the low 16 bits of its field, which lie first in
    // memory.
    const std::uint16_t port = std::uint16_t((row[port_offset] << 8) | row[port_offset + 1]);
    // The bytes 0x00 0x35 give port 53. The owner's pid follows the port field, and the set keeps
    // it once however many sockets the process has.
    if (port == kDnsPort) listeners.insert(read_u32(row + port_offset + 4));
  }
  return listeners;
}

void collect_dns_listeners(const ConflictSources& sources, UdpFamily family,
                           std::set<std::uint32_t>& listeners) {
  // The empty buffer makes this a question about size, so only the size of the answer is looked
  // at, not its result.
  const UdpTableCall size = sources.udp_table(family, {});
  if (size.size < kUdpTableMinBytes || size.size > kUdpTableMaxBytes) return;
  // Rounds up to a multiple of 8: 61 becomes 64, and 64 stays 64.
  std::vector<std::uint8_t> buffer((std::size_t(size.size) + 7) / 8 * 8, 0);
  const UdpTableCall filled = sources.udp_table(family, buffer);
  // The table can grow between the two calls. If the second one fails, this family adds no
  // listeners and the scan goes on.
  if (filled.result != platform::kErrorSuccess) return;
  listeners.merge(dns_listeners_in_table(family, buffer, filled.size));
}

// Exclusions come first, so this process and the own executables are not reported even when they
// listen. A known name is then reported either way, and the listener flag only chooses the
// evidence.
std::optional<ConflictItem> match_conflicting_process(std::uint32_t pid, const std::string& name,
                                                      bool listener, std::uint32_t own_pid) {
  if (pid == own_pid || name.size() > kMaxExaminedNameBytes || has_control_character(name)) {
    return std::nullopt;
  }
  const std::string lowered = lowered_ascii(name);
  if (std::find(kOwnExecutables.begin(), kOwnExecutables.end(), lowered) != kOwnExecutables.end()) {
    return std::nullopt;
  }
  std::string_view key = lowered;
  // "OpenVPN.exe" is looked up as "openvpn". Only the last ending goes, so "protonvpn.client.exe"
  // keeps its inner dot.
  if (key.size() > 3 && key.ends_with(".exe")) key.remove_suffix(4);
  const std::string evidence(listener ? kEvidenceDnsListener : kEvidenceRunningApp);
  for (const auto& product : kKnownProducts) {
    if (product.key == key) return ConflictItem{std::string(product.display), name, pid, evidence};
  }
  // An unknown program is reported only for listening, with its executable name also serving as
  // the display name.
  if (listener) return ConflictItem{name, name, pid, evidence};
  return std::nullopt;
}

// Puts DNS listeners first, then orders by display name and last by pid, so equal findings come
// out in the same order on each scan. Byte order places "Z" before "a".
void sort_conflicts(std::vector<ConflictItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const ConflictItem& a, const ConflictItem& b) {
    const bool a_listens = a.evidence == kEvidenceDnsListener;
    const bool b_listens = b.evidence == kEvidenceDnsListener;
    if (a_listens != b_listens) return a_listens;
    // std::string compares char by char as unsigned bytes (char_traits<char>::compare).
    if (const int order = a.name.compare(b.name); order != 0) return order < 0;
    return a.pid < b.pid;
  });
}

std::vector<ConflictItem> scan_conflicts_now(const ConflictSources& sources) {
  const auto processes = sources.processes();
  std::set<std::uint32_t> listeners;
  collect_dns_listeners(sources, UdpFamily::kV4, listeners);
  collect_dns_listeners(sources, UdpFamily::kV6, listeners);
  std::vector<ConflictItem> items;
  for (const auto& [pid, name] : processes) {
    if (auto item =
            match_conflicting_process(pid, name, listeners.contains(pid), sources.own_pid)) {
      items.push_back(std::move(*item));
    }
  }
  sort_conflicts(items);
  return items;
}

std::vector<ConflictItem> ConflictScanner::scan() {
  // Held during the scan as well, so callers that arrive together wait for one scan and then share
  // its result.
  const std::lock_guard lock(mutex_);
  if (taken_at_ && clock_.monotonic_now() - *taken_at_ < kConflictCacheLifetime) return items_;
  items_ = scan_conflicts_now(sources_);
  // Read again after the scan, so the cache lifetime counts from its end and a slow scan does not
  // use it up.
  taken_at_ = clock_.monotonic_now();
  return items_;
}

std::vector<ConflictItem> scan_network_conflicts() {
  // Built on the first call and kept until the program ends; without the static each call would
  // start with an empty cache.
  static ConflictScanner scanner(system_conflict_sources(), common::SystemClock::instance());
  return scanner.scan();
}

ConflictSources system_conflict_sources() {
  ConflictSources sources;
  sources.processes = [] {
    std::map<std::uint32_t, std::string> map;
    // A failed snapshot leaves the map empty. The scan then finds nothing, not even listeners,
    // since it goes through processes and not through the tables.
    if (auto entries = platform::snapshot_processes()) {
      for (auto& entry : *entries) map.emplace(entry.pid, std::move(entry.exe_name));
    }
    return map;
  };
  sources.udp_table = [](UdpFamily family, std::span<std::uint8_t> buffer) {
    return platform_udp_owner_table(family, buffer);
  };
  sources.own_pid = platform::current_process_id();
  return sources;
}

}  // namespace ovrim::features

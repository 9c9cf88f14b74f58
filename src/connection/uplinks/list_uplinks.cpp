/*
 * Turns the system's adapter tables into a list of usable uplinks, each with a hash that
 * identifies the network it is on. list_uplinks takes every adapter through the same order of
 * checks: index, names, own tunnel, link state, then addresses. Raw addresses are filtered, sorted
 * and stripped of duplicates before they are hashed, so the order in which the system reports them
 * does not matter. An adapter refused after the index check leaves a journal record and the rest
 * go on; a failed adapter listing fails the whole call. No state is kept between calls.
 */
#include <algorithm>
#include <string>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "connection/config/digest.hpp"
#include "connection/config/profile_checks.hpp"
#include "connection/journal/journal.hpp"
#include "connection/uplinks/uplink.hpp"

namespace ovrim::connection {

namespace net = platform::net;
using common::IpAddress;
using common::IpFamily;

namespace {

bool excluded_v4(const IpAddress& a) {
  const auto& b = a.bytes;
  const bool any = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  // 169.254/16 is link-local and 127/8 is loopback. The mask catches multicast, 224 to 239: 239 &
  // 0xF0 is 224, while 240 & 0xF0 is 240 and passes.
  return any || broadcast || (b[0] == 169 && b[1] == 254) || b[0] == 127 || (b[0] & 0xF0) == 224;
}

bool is_unspecified_v6(const IpAddress& a) {
  return std::all_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t x) { return x == 0; });
}

bool is_loopback_v6(const IpAddress& a) {
  // Stops one byte short of the end, so the first 15 bytes must be zero and the last must be 1,
  // which is ::1.
  return std::all_of(a.bytes.begin(), a.bytes.end() - 1, [](std::uint8_t x) { return x == 0; }) &&
         a.bytes[15] == 1;
}

// 0xFF as the first byte is IPv6 multicast. Link-local addresses pass here, so an adapter that has
// nothing else can still be an uplink.
bool excluded_v6(const IpAddress& a) {
  return is_unspecified_v6(a) || is_loopback_v6(a) || a.bytes[0] == 0xFF;
}

bool is_link_local_v6(const IpAddress& a) {
  // The range is fe80::/10: the second byte may run from 0x80 to 0xBF, as 0xBF & 0xC0 is still
  // 0x80.
  return a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}

bool excluded(const IpAddress& a) {
  return a.family == IpFamily::kV4 ? excluded_v4(a) : excluded_v6(a);
}

// The friendly name as UTF-8, or nothing when it is missing, too long, not UTF-16 or empty.
std::optional<std::string> friendly_name(const net::RawAdapter& adapter) {
  if (!adapter.friendly_name || adapter.friendly_name->size() > kMaxFriendlyNameUnits) {
    return std::nullopt;
  }
  auto text = common::utf16_to_utf8(std::u16string_view(*adapter.friendly_name));
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Keeps what judge accepts, where judge returns an optional address. The result is sorted and
// unique, which network_identity relies on.
template <class Raw, class Judge>
std::vector<IpAddress> collect(const std::vector<Raw>& raws, Judge judge) {
  std::vector<IpAddress> out;
  for (const auto& raw : raws) {
    if (auto address = judge(raw)) out.push_back(*address);
  }
  sort_addresses(out);
  return out;
}

}  // namespace

// Returns the code whether or not anything is recorded, so a caller can build its error from the
// result in the same expression.
std::string record_uplink_stage(const UplinkJournal& journal, std::uint32_t interface_index,
                                std::string_view stage, std::string_view code,
                                std::optional<std::int64_t> value) {
  // The clock is dereferenced in this branch, so it must be set whenever recording is on.
  if (journal.record) {
    auto record =
        journal::new_service_event(journal::ServiceEventKind::nativeStage, *journal.clock);
    record.stage = std::string(journal::stage_name(stage));
    // An empty code leaves the field unset, as for the plain "uplinkType" note.
    if (!code.empty()) record.code = std::string(code);
    record.value = value;
    record.interfaceIndex = interface_index;
    record.operationId = journal.operation_id;
    if (journal.submit) {
      journal.submit(std::move(record));
    } else {
      journal::submit_service_event(std::move(record));
    }
  }
  return std::string(code);
}

void sort_addresses(std::vector<IpAddress>& addresses) {
  const auto key = [](const IpAddress& a) { return std::tie(a.family, a.bytes); };
  std::sort(addresses.begin(), addresses.end(),
            [&](const IpAddress& a, const IpAddress& b) { return key(a) < key(b); });
  // std::unique drops only neighbours that are equal, so it depends on the sort above.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
}

std::optional<IpAddress> usable_unicast(const net::RawUnicastAddress& raw) {
  // Preferred and deprecated addresses pass; tentative and duplicate ones are refused here.
  if (raw.dad_state != net::kDadPreferred && raw.dad_state != net::kDadDeprecated) {
    return std::nullopt;
  }
  auto address = net::ip_of(raw.address);
  if (!address || excluded(*address)) return std::nullopt;
  return address;
}

std::optional<IpAddress> usable_dns_server(const net::RawSocketAddress& raw) {
  auto address = net::ip_of(raw);
  if (!address || excluded(*address)) return std::nullopt;
  // Link-local DNS servers are dropped although link-local unicast addresses are kept, so they
  // never enter the identity.
  if (address->family == IpFamily::kV6 && is_link_local_v6(*address)) return std::nullopt;
  return address;
}

// Appends to out without clearing it. The exact bytes go into the identity hash, so even an added
// space would change the identities.
void write_ip_list(const std::vector<IpAddress>& addresses, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) out.push_back(',');
    common::json::append_string(out, common::format_ip(addresses[i]));
  }
  out.push_back(']');
}

std::string network_identity(std::string_view adapter_name,
                             const std::array<std::uint8_t, 16>& network_guid,
                             const std::vector<IpAddress>& gateways,
                             const std::vector<IpAddress>& dns_servers) {
  std::string input(kNetworkContextLabel);
  input.push_back('\0');
  // Cuts the name at its first zero byte or at the bound, whichever comes first. With no zero
  // byte, find gives npos and the bound applies.
  input.append(adapter_name.substr(0, std::min(adapter_name.find('\0'), kMaxAdapterNameBytes)));
  input.append(reinterpret_cast<const char*>(network_guid.data()), network_guid.size());
  input.push_back('[');
  write_ip_list(gateways, input);
  input.push_back(',');
  write_ip_list(dns_servers, input);
  input.push_back(']');
  return sha256_hex(input);
}

// An empty list is a success: it means that no adapter passed the checks.
common::Result<std::vector<Uplink>> list_uplinks(net::NetTables& tables, IpFamily family,
                                                 const UplinkJournal& journal) {
  auto adapters = tables.list_adapters();
  if (!adapters.ok()) {
    return common::make_error(
        record_uplink_stage(journal, 0, "uplinkAdapters", "networkUnavailable", adapters.error()),
        "adapter listing failed");
  }
  std::vector<Uplink> uplinks;
  for (const auto& adapter : *adapters) {
    const std::uint32_t index = family == IpFamily::kV4 ? adapter.ipv4_index : adapter.ipv6_index;
    // An index of 0 means the adapter has no interface for this family, so it is skipped without a
    // record.
    if (index == 0) continue;
    auto name = friendly_name(adapter);
    // A system name that does not end within its bound would enter the identity cut short, so two
    // adapters could share one identity: such an adapter is refused like a bad friendly name.
    if (!name || adapter.adapter_name.size() > kMaxAdapterNameBytes) {
      record_uplink_stage(journal, index, "uplinkName", "networkUnavailable");
      continue;
    }
    // Recorded before the tunnel, state and address checks, so the type is known for adapters they
    // refuse as well.
    record_uplink_stage(journal, index, "uplinkType", "", adapter.if_type);
    if (is_tunnel_interface_name(*name)) {
      record_uplink_stage(journal, index, "uplinkOwnTunnel", "routingFailed");
      continue;
    }
    if (adapter.oper_status != net::kOperStatusUp) {
      record_uplink_stage(journal, index, "uplinkState", "networkUnavailable", adapter.oper_status);
      continue;
    }
    Uplink uplink;
    // Addresses of both families are collected; the family asked for decides only which index is
    // used.
    uplink.addresses = collect(adapter.unicast, usable_unicast);
    if (uplink.addresses.empty()) {
      record_uplink_stage(journal, index, "uplinkAddress", "networkUnavailable");
      continue;
    }
    // The DNS servers feed the identity and are not stored in the uplink.
    const auto dns = collect(adapter.dns_servers, usable_dns_server);
    uplink.gateways = collect(adapter.gateways, net::ip_of);
    // The friendly name is not an input, so renaming an adapter keeps its identity.
    uplink.network =
        network_identity(adapter.adapter_name, adapter.network_guid, uplink.gateways, dns);
    uplink.name = std::move(*name);
    uplink.luid = adapter.luid;
    uplink.network_guid = adapter.network_guid;
    uplink.interface_index = index;
    // The list is not empty here, and its order puts the lowest address first, IPv4 before IPv6.
    uplink.local_address = uplink.addresses.front();
    uplinks.push_back(std::move(uplink));
  }
  return uplinks;
}

bool next_hop_matches(const net::RawSocketAddress& route_next_hop, const Uplink& recorded,
                      const Uplink& listed) {
  const auto hop = net::ip_of(route_next_hop);
  if (!hop || !recorded.next_hop || *hop != *recorded.next_hop) return false;
  // A hop that is not a gateway needs only to be equal. A gateway must also still be among those
  // of the new listing.
  if (!recorded.next_hop_is_gateway) return true;
  return std::find(listed.gateways.begin(), listed.gateways.end(), *hop) != listed.gateways.end();
}

}  // namespace ovrim::connection

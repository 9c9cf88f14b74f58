/*
 * Turns single rtnetlink messages into link, address and route rows, and translates Linux states,
 * types, indexes and errors into Windows numbers. Each reader checks the fixed header first, fills
 * the row from it and then lets the attributes refine or replace those values. A malformed
 * attribute that the reader uses clears a flag, and the whole row is dropped after the walk, so
 * callers never get a half-read one. Attribute types a reader does not know are ignored. The
 * functions keep no state between calls.
 */
#include "platform/net/linux/rtnl_rows.hpp"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/errno_win32.hpp"

namespace ovrim::platform::net::linux_impl {

namespace {

// The address of an attribute whose payload is exactly one address of the family; nothing for a
// payload of another size.
std::optional<RawSocketAddress> address_attr(const netlink::Attribute& a, std::uint8_t family) {
  RawSocketAddress raw;
  if (family == AF_INET && a.data.size() == 4) {
    raw.family = kFamilyV4;
    raw.length = kSocketAddressV4Length;
  } else if (family == AF_INET6 && a.data.size() == 16) {
    raw.family = kFamilyV6;
    raw.length = kSocketAddressV6Length;
  } else {
    return std::nullopt;
  }
  // An IPv4 address fills 4 of the 16 bytes and the rest stay zero, so equal addresses also
  // compare equal as whole structures.
  std::memcpy(raw.bytes.data(), a.data.data(), a.data.size());
  return raw;
}

// Reads a counter in host byte order, or nothing if it would run past the end; offset 56, for
// example, needs 64 bytes. Copying avoids an aligned 8-byte read, since netlink aligns attributes
// to only 4 bytes.
std::optional<std::uint64_t> u64_at(std::span<const std::uint8_t> data, std::size_t offset) {
  if (data.size() < offset + 8) return std::nullopt;
  std::uint64_t v;
  std::memcpy(&v, data.data() + offset, 8);
  return v;
}

// The hops of an RTA_MULTIPATH payload: rtnexthop records, each followed by its attributes.
bool read_hops(std::span<const std::uint8_t> data, std::uint8_t family, std::vector<NextHop>& out) {
  std::size_t at = 0;
  while (at + sizeof(rtnexthop) <= data.size()) {
    rtnexthop hop;
    std::memcpy(&hop, data.data() + at, sizeof hop);
    // The length counts the 8-byte header and the attributes. A smaller value would make the
    // subtraction below wrap, and a length of 0 would keep the loop in place.
    if (hop.rtnh_len < sizeof(rtnexthop) || at + hop.rtnh_len > data.size()) return false;
    NextHop next{static_cast<std::uint32_t>(hop.rtnh_ifindex), {}};
    const auto attrs = netlink::Attributes(data.subspan(
        at + RTNH_ALIGN(sizeof(rtnexthop)), hop.rtnh_len - RTNH_ALIGN(sizeof(rtnexthop))));
    // A hop without a gateway is on-link and keeps the unspecified family.
    if (auto gw = attrs.find(RTA_GATEWAY)) {
      auto address = address_attr(*gw, family);
      if (!address) return false;
      next.gateway = *address;
    }
    out.push_back(next);
    // Records start on 4-byte boundaries. A hop with one IPv4 gateway takes 8 + 8 = 16 bytes, so
    // the next starts at 16. Rounding up may pass the end, which the loop condition catches.
    at += RTNH_ALIGN(hop.rtnh_len);
  }
  return true;
}

}  // namespace

std::optional<LinkRow> read_link(const netlink::Message& message) {
  const auto info = message.fixed<ifinfomsg>();
  if (!info || info->ifi_index <= 0) return std::nullopt;
  LinkRow row;
  row.index = static_cast<std::uint32_t>(info->ifi_index);
  row.arp_type = info->ifi_type;
  row.flags = info->ifi_flags;
  // Clearing the flag does not end the walk; the row is rejected after it.
  bool ok = true;
  message.attributes(sizeof(ifinfomsg)).for_each([&](const netlink::Attribute& a) {
    switch (a.type) {
      case IFLA_IFNAME:
        row.name = std::string(a.string());
        break;
      case IFLA_OPERSTATE:
        if (auto v = a.u8())
          row.operstate = *v;
        else
          ok = false;
        break;
      case IFLA_MTU:
        if (auto v = a.u32())
          row.mtu = *v;
        else
          ok = false;
        break;
      case IFLA_STATS64: {
        // rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped,
        // tx_dropped, ...
        const auto rx = u64_at(a.data, 16);
        const auto tx = u64_at(a.data, 24);
        if (!rx || !tx) {
          ok = false;
        } else {
          row.received_octets = *rx;
          row.sent_octets = *tx;
          row.receive_errors = u64_at(a.data, 32).value_or(0);
          row.send_errors = u64_at(a.data, 40).value_or(0);
          row.receive_dropped = u64_at(a.data, 48).value_or(0);
          row.send_dropped = u64_at(a.data, 56).value_or(0);
        }
        break;
      }
      default:
        break;
    }
  });
  // A link without a name is no usable row; a missing MTU or operstate just leaves 0.
  if (!ok || row.name.empty()) return std::nullopt;
  return row;
}

std::optional<AddressRow> read_address(const netlink::Message& message) {
  const auto info = message.fixed<ifaddrmsg>();
  if (!info || (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)) return std::nullopt;
  AddressRow row;
  row.index = info->ifa_index;
  // The header has only 8 bits for flags. IFA_FLAGS carries all 32 and replaces this value when
  // present.
  row.flags = info->ifa_flags;
  row.prefix_length = info->ifa_prefixlen;
  std::optional<RawSocketAddress> local;
  std::optional<RawSocketAddress> address;
  bool ok = true;
  message.attributes(sizeof(ifaddrmsg)).for_each([&](const netlink::Attribute& a) {
    if (a.type == IFA_LOCAL || a.type == IFA_ADDRESS) {
      auto raw = address_attr(a, info->ifa_family);
      if (!raw) ok = false;
      (a.type == IFA_LOCAL ? local : address) = raw;
    } else if (a.type == IFA_FLAGS) {
      if (auto v = a.u32())
        row.flags = *v;
      else
        ok = false;
    }
  });
  // IPv4 names the interface's own address in IFA_LOCAL (IFA_ADDRESS is the peer's on a
  // point-to-point link); IPv6 in IFA_ADDRESS.
  const auto& chosen = info->ifa_family == AF_INET && local ? local : address;
  // An IPv4 message without IFA_LOCAL falls back to IFA_ADDRESS; with neither there is no row.
  if (!ok || !chosen) return std::nullopt;
  row.address = *chosen;
  return row;
}

// A default route carries no RTA_DST, so its destination keeps the unspecified family with prefix
// length 0.
std::optional<KernelRoute> read_route(const netlink::Message& message) {
  const auto info = message.fixed<rtmsg>();
  if (!info || (info->rtm_family != AF_INET && info->rtm_family != AF_INET6)) return std::nullopt;
  KernelRoute route;
  route.family = info->rtm_family;
  route.prefix_length = info->rtm_dst_len;
  // The header field holds 8 bits, so a table such as 1000 arrives in RTA_TABLE, which replaces
  // this value.
  route.table = info->rtm_table;
  route.type = info->rtm_type;
  route.protocol = info->rtm_protocol;
  NextHop single;
  bool multipath = false;
  bool ok = true;
  message.attributes(sizeof(rtmsg)).for_each([&](const netlink::Attribute& a) {
    switch (a.type) {
      case RTA_DST:
      case RTA_PREFSRC:
      case RTA_GATEWAY: {
        auto raw = address_attr(a, route.family);
        if (!raw) {
          ok = false;
          // This leaves only the switch; the walk goes on, but the route is already lost.
          break;
        }
        (a.type == RTA_DST       ? route.destination
         : a.type == RTA_PREFSRC ? route.source
                                 : single.gateway) = *raw;
        break;
      }
      case RTA_OIF:
        if (auto v = a.u32())
          single.index = *v;
        else
          ok = false;
        break;
      case RTA_PRIORITY:
        if (auto v = a.u32())
          route.metric = *v;
        else
          ok = false;
        break;
      case RTA_TABLE:
        if (auto v = a.u32())
          route.table = *v;
        else
          ok = false;
        break;
      case RTA_MULTIPATH:
        multipath = true;
        // The hops are not read once an earlier attribute has failed.
        ok = ok && read_hops(a.data, route.family, route.hops);
        break;
      default:
        break;
    }
  });
  if (!ok) return std::nullopt;
  // Gateway and interface attributes describe the one hop of an ordinary route. It is added even
  // when both are missing, as index 0 with no gateway, so a route that is not multipath has
  // exactly one hop.
  if (!multipath) route.hops.push_back(single);
  return route;
}

std::uint32_t oper_status_of(const LinkRow& link) {
  switch (link.operstate) {
    case IF_OPER_UP:
      return kOperStatusUp;
    case IF_OPER_DOWN:
      return kOperStatusDown;
    case IF_OPER_LOWERLAYERDOWN:
      return kOperStatusLowerLayerDown;
    case IF_OPER_TESTING:
      return kOperStatusTesting;
    case IF_OPER_DORMANT:
      return kOperStatusDormant;
    case IF_OPER_NOTPRESENT:
      return kOperStatusNotPresent;
    default:
      // Drivers that track no carrier (loopback, TUN, dummy) report "unknown": they carry
      // traffic exactly while they are up with their lower layer up.
      return (link.flags & IFF_UP) != 0 && (link.flags & IFF_LOWER_UP) != 0 ? kOperStatusUp
                                                                            : kOperStatusUnknown;
  }
}

// The results are the IANA interface type numbers that Windows also uses; hardware types not
// listed become 1.
std::uint32_t if_type_of(std::uint16_t arp_type) {
  switch (arp_type) {
    case ARPHRD_ETHER:
      return 6;  // ethernetCsmacd
    case ARPHRD_LOOPBACK:
      return 24;  // softwareLoopback
    case ARPHRD_PPP:
      return 23;  // ppp
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return 71;  // ieee80211
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return 131;  // tunnel
    case ARPHRD_NONE:
      return 53;  // propVirtual (TUN and WireGuard devices)
    default:
      return 1;  // other
  }
}

// The order ranks the flags: an address both tentative and failed is a duplicate, and a deprecated
// one counts as such only once it is neither.
std::uint32_t dad_state_of(std::uint32_t flags) {
  if ((flags & IFA_F_DADFAILED) != 0) return kDadDuplicate;
  if ((flags & IFA_F_TENTATIVE) != 0) return kDadTentative;
  if ((flags & IFA_F_DEPRECATED) != 0) return kDadDeprecated;
  return kDadPreferred;
}

// The index is widened before the shift, as in 32 bits an index of 256 would already be shifted
// out.
std::uint64_t luid_of(std::uint32_t index) { return std::uint64_t{index} << 24; }

std::uint32_t index_of_luid(std::uint64_t luid) {
  // The mask keeps the 24-bit index field and drops the bits above it, so 0x3000000 gives 3. The
  // round trip holds for indexes up to 0xFFFFFF.
  return static_cast<std::uint32_t>((luid >> 24) & 0xFFFFFF);
}

// A missing route and a missing device both become the not-found error, so a delete can treat them
// alike. Numbers not listed go through the common errno translation.
Win32Error route_error(int error_number) {
  switch (error_number) {
    case EEXIST:
      return kErrorObjectAlreadyExists;
    case ESRCH:
    case ENOENT:
      return kErrorNotFound;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return kErrorNetworkUnreachable;
    case ENODEV:
      return kErrorNotFound;
    case EBADMSG:
    case EMSGSIZE:
      return kErrorInvalidData;
    default:
      return platform::linux_impl::win32_error_from_errno(error_number);
  }
}

}  // namespace ovrim::platform::net::linux_impl

// Linux: one dump of the link table over rtnetlink; the alias is the link's IFLA_IFALIAS.

#include <net/if.h>

#include "platform/netlink/linux/netlink.hpp"
#include "platform/tun/interface_lookup.hpp"

namespace ovrim::platform::tun {

InterfaceLookup find_interface(std::string_view name) {
  InterfaceLookup result;
  netlink::Socket socket;
  if (const int e = netlink::Socket::open(socket); e != 0) {
    result.code = e;
    return result;
  }
  std::optional<InterfaceInfo> by_alias;
  std::optional<InterfaceInfo> by_kernel_name;
  netlink::Request request(RTM_GETLINK, 0);
  request.fixed(ifinfomsg{});
  // The callback runs once for each link message and keeps two candidates apart, because which of
  // them wins is known only when the whole table has been seen.
  const int e = socket.dump(request, [&](const netlink::Message& m) {
    const auto link = m.fixed<ifinfomsg>();
    if (!link) return;
    const auto attributes = m.attributes(sizeof(ifinfomsg));
    InterfaceInfo info;
    info.index = static_cast<unsigned>(link->ifi_index);
    if (const auto n = attributes.find(IFLA_IFNAME)) info.kernel_name = std::string(n->string());
    if (const auto a = attributes.find(IFLA_IFALIAS)) info.alias = std::string(a->string());
    // Both flags are asked for: a device that was set up but has no carrier is reported as not up.
    info.up = (link->ifi_flags & IFF_UP) != 0 && (link->ifi_flags & IFF_RUNNING) != 0;
    // The first match of each kind stays. An alias match late in the dump still beats a kernel
    // name found earlier.
    if (!by_alias && !info.alias.empty() && info.alias == name) by_alias = info;
    if (!by_kernel_name && info.kernel_name == name) by_kernel_name = info;
  });
  if (e != 0) {
    result.code = e;
    return result;
  }
  result.found = by_alias ? by_alias : by_kernel_name;
  return result;
}

}  // namespace ovrim::platform::tun

/*
 * Checks the Linux network tables from the bottom up: hand-built rtnetlink messages and number
 * translations first, then the GUID and DNS files in temporary folders, and last whole listings
 * and route lookups inside network namespaces. Listings that should succeed hold a RootFolder
 * while the tables are used, because the adapter GUIDs are kept under OVRIM_ROOT. The namespace
 * tests do their work in a lambda run by enter and check entered afterwards. A failed ASSERT in
 * such a lambda leaves only the lambda, so the outer test still goes on.
 */
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/linux/dns_servers_file.hpp"
#include "platform/net/linux/guid_store.hpp"
#include "platform/net/linux/linux_net_tables.hpp"
#include "platform/net/linux/rtnl_rows.hpp"
#include "platform/net/listing_buffer.hpp"
#include "platform/net/net_tables.hpp"
#include "platform/net/testing/network_namespace.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::platform::net {
namespace {

using namespace linux_impl;
using testing::NetworkNamespace;
using testing::TwoUplinks;
namespace nl = platform::netlink;

// The parse result is dereferenced unchecked, so the text must be a well-formed address.
common::IpAddress ip(const char* text) { return *common::parse_ip(text); }

// Sets OVRIM_ROOT to a fresh folder for one test.
class RootFolder {
 public:
  // The body runs after folder_ is constructed, so its path is ready when the process-wide
  // variable is set.
  RootFolder() { ::setenv("OVRIM_ROOT", folder_.path().c_str(), 1); }
  // The variable is removed, not put back to an earlier value, and this happens before folder_ is
  // destroyed.
  ~RootFolder() { ::unsetenv("OVRIM_ROOT"); }
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  platform::testing::TempFolder folder_;
};

// A message built as the kernel would send it, optionally cut short.
struct Built {
  std::vector<std::uint8_t> bytes;
  // Header and payload point into bytes, so the Built must outlive the message. The cut is taken
  // off the end of the payload and must not exceed its size, because the count is unsigned and
  // would wrap. The length inside the header keeps its full value.
  nl::Message message(std::size_t cut = 0) const {
    nl::Message m;
    m.header = reinterpret_cast<const nlmsghdr*>(bytes.data());
    m.payload = std::span<const std::uint8_t>(bytes).subspan(NLMSG_HDRLEN,
                                                             bytes.size() - NLMSG_HDRLEN - cut);
    return m;
  }
};

// The route has no destination attribute, and its metric goes in last, so a small cut damages only
// RTA_PRIORITY.
Built route_message(bool with_bad_gateway) {
  nl::Request r(RTM_NEWROUTE, 0);
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_type = RTN_UNICAST;
  r.fixed(rt);
  // The fifth byte goes out only for the bad gateway, where the reader accepts exactly 4 bytes for
  // AF_INET.
  const std::uint8_t gateway[5] = {192, 0, 2, 1, 9};
  r.attr(RTA_GATEWAY, gateway, with_bad_gateway ? 5 : 4);
  r.attr_u32(RTA_OIF, 4);
  r.attr_u32(RTA_PRIORITY, 100);
  const auto bytes = r.finish(1);
  // The bytes are copied, so the result does not depend on the request, which ends with this
  // function.
  return Built{{bytes.begin(), bytes.end()}};
}

TEST(RtnlRows, ARouteReadsWholeAndATruncatedOrMalformedOneReadsAsNothing) {
  const auto good = route_message(false);
  const auto route = read_route(good.message());
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->metric, 100u);
  ASSERT_EQ(route->hops.size(), 1u);
  EXPECT_EQ(route->hops[0].index, 4u);
  EXPECT_EQ(ip_of(route->hops[0].gateway), ip("192.0.2.1"));

  // Cut inside the last attribute: the attribute walk stops, the rest still reads.
  EXPECT_TRUE(read_route(good.message(2)).has_value());
  // Cut inside the family header, or an address attribute of the wrong size.
  EXPECT_FALSE(read_route(good.message(good.bytes.size() - NLMSG_HDRLEN - 4)).has_value());
  // The temporary Built lives until the end of the full expression, long enough for read_route to
  // use the message that points into it.
  EXPECT_FALSE(read_route(route_message(true).message()).has_value());
}

TEST(RtnlRows, StatesAndTypesInWindowsNumbers) {
  EXPECT_EQ(dad_state_of(IFA_F_PERMANENT), kDadPreferred);
  EXPECT_EQ(dad_state_of(IFA_F_TENTATIVE), kDadTentative);
  // Both flags are set here, and the failed detection must win over the tentative one.
  EXPECT_EQ(dad_state_of(IFA_F_TENTATIVE | IFA_F_DADFAILED), kDadDuplicate);
  EXPECT_EQ(dad_state_of(IFA_F_DEPRECATED), kDadDeprecated);
  LinkRow link;
  link.operstate = 0;                // IF_OPER_UNKNOWN
  link.flags = IFF_UP | (1u << 16);  // IFF_LOWER_UP
  EXPECT_EQ(oper_status_of(link), kOperStatusUp);
  // Without the lower-layer flag an unknown operstate stays unknown, although the interface is
  // administratively up.
  link.flags = IFF_UP;
  EXPECT_EQ(oper_status_of(link), kOperStatusUnknown);
  link.operstate = 2;  // IF_OPER_DOWN
  EXPECT_EQ(oper_status_of(link), kOperStatusDown);
  EXPECT_EQ(if_type_of(1), 6u);
  EXPECT_EQ(if_type_of(772), 24u);
  // Index 3 shifted by 24 bits is 0x3000000.
  EXPECT_EQ(luid_of(3), std::uint64_t{3} << 24);
}

// The GUIDs come back in the order of the keys asked for, so the second call, with its keys
// swapped, must give the same two GUIDs swapped.
TEST(GuidStore, SameKeySameGuidAcrossCallsNewKeyNewGuidBounded) {
  platform::testing::TempFolder folder;
  const auto file = folder.path() / "network" / "adapter-guids";
  const auto first = stored_guids(file, {"adapter eth0", "network eth0 192.0.2.1"});
  ASSERT_TRUE(first.ok());
  const auto again = stored_guids(file, {"network eth0 192.0.2.1", "adapter eth0"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0], (*first)[1]);
  EXPECT_EQ((*again)[1], (*first)[0]);
  // Only the gateway part of the key differs from the first call, and that is enough for another
  // GUID.
  const auto moved = stored_guids(file, {"network eth0 198.51.100.1"});
  EXPECT_NE((*moved)[0], (*first)[1]);

  // A key with a line break is refused, and so is one a single byte over the length bound.
  EXPECT_FALSE(stored_guids(file, {"two\nlines"}).ok());
  EXPECT_FALSE(stored_guids(file, {std::string(kMaxGuidKeyBytes + 1, 'k')}).ok());

  std::vector<std::string> many;
  // These are as many new keys as the store may hold, which leaves no room for the entries made
  // above.
  for (std::size_t i = 0; i < kMaxStoredGuids; ++i) many.push_back("k" + std::to_string(i));
  ASSERT_TRUE(stored_guids(file, many).ok());
  // The oldest entries made room: the first adapter's key is now new.
  const auto later = stored_guids(file, {"adapter eth0"});
  EXPECT_NE((*later)[0], (*first)[0]);

  const auto guid = *common::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(guid_adapter_name(guid), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  // The first three fields are stored little-endian, so 00112233 becomes 33 22 11 00, 4455 becomes
  // 55 44 and 6677 becomes 77 66; the last eight bytes keep their text order.
  EXPECT_EQ(guid_memory_layout(guid),
            (std::array<std::uint8_t, 16>{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88,
                                          0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
}

TEST(DnsServersFile, LinesPerInterfaceBadLinesSkipped) {
  platform::testing::TempFolder folder;
  const auto file = folder.path() / "dns-servers";
  // Three of the six lines are bad: one has no address, one has an empty interface name and one
  // has a text that does not parse. The last line has no line break and must still count. The
  // temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(file) << "eth0 192.0.2.53\neth0 2001:db8::53\nbad\n 192.0.2.9\neth1 nonsense\n"
                         "eth1 198.51.100.53";
  const auto servers = read_dns_servers(file);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers.at("eth0"),
            (std::vector<RawSocketAddress>{raw_socket_address(ip("192.0.2.53")),
                                           raw_socket_address(ip("2001:db8::53"))}));
  EXPECT_TRUE(read_dns_servers(folder.path() / "missing").empty());
}

TEST(NetworkFiles, OnlyRegularFilesAreRead) {
  // What a damaged or hostile machine root can hold in the files' place: each is read as empty at
  // once (a FIFO is not waited on, a link is not followed).
  platform::testing::TempFolder folder;
  const auto good = folder.path() / "good";
  std::ofstream(good) << "eth0 192.0.2.53\n";
  const auto file = folder.path() / "file";
  const std::vector<std::function<void()>> forms = {
      [&] { ::mkfifo(file.c_str(), 0600); },
      [&] { std::filesystem::create_symlink(good, file); },
      [&] { std::filesystem::create_symlink("/dev/zero", file); },
      [&] { std::filesystem::create_directory(file); },
  };
  for (std::size_t i = 0; i < forms.size(); ++i) {
    // This clears what the previous round left, including the store's own file, so that the next
    // form can be made under the same name. For a symbolic link it removes the link and not its
    // target.
    std::filesystem::remove_all(file);
    forms[i]();
    EXPECT_TRUE(read_dns_servers(file).empty()) << i;
    // The adapter store starts afresh and replaces what stood there with its own file.
    const auto guids = stored_guids(file, {"adapter eth0"});
    // Index 3 is the directory, the one form the store is expected not to replace; the FIFO and
    // both links must give way to a regular file.
    if (i == 3) {
      EXPECT_FALSE(guids.ok());
    } else {
      EXPECT_TRUE(guids.ok()) << i;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file))) << i;
    }
  }
}

// The pointer leads into the caller's list and is valid only while that list is unchanged. An
// adapter without a friendly name never matches, since an empty optional differs from every
// string.
const RawAdapter* named(const std::vector<RawAdapter>& list, const std::u16string& name) {
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const RawAdapter& a) { return a.friendly_name == name; });
  return it == list.end() ? nullptr : &*it;
}

// An address the adapter lacks gives nothing, which equals no state, so an expectation on it fails
// instead of reading a default.
std::optional<std::uint32_t> dad_of(const RawAdapter& a, const char* address) {
  for (const auto& u : a.unicast) {
    if (ip_of(u.address) == ip(address)) return u.dad_state;
  }
  return std::nullopt;
}

TEST(LinuxNetTables, ListsTheNamespacesAdaptersAsRawRows) {
  TwoUplinks net;
  ASSERT_TRUE(net.ok);
  RootFolder root;
  std::filesystem::create_directories(root.path() / "network");
  std::ofstream(root.path() / "network" / "dns-servers") << "up0 192.0.2.53\n";
  std::vector<RawAdapter> first;
  std::vector<RawAdapter> second;
  // The rows are copied out for checking after the lambda. If the listing fails, first stays
  // empty, named returns null and the ASSERT_NE checks below stop the test before a null pointer
  // is used.
  net.client.enter([&] {
    auto listed = system_net_tables().list_adapters();
    ASSERT_TRUE(listed.ok()) << listed.error();
    first = *listed;
    second = *system_net_tables().list_adapters();
  });
  ASSERT_TRUE(net.client.entered());
  const auto* up0 = named(first, u"up0");
  const auto* up1 = named(first, u"up1");
  ASSERT_NE(up0, nullptr);
  ASSERT_NE(up1, nullptr);
  EXPECT_EQ(up0->oper_status, kOperStatusUp);
  EXPECT_EQ(up0->if_type, 6u);
  EXPECT_EQ(up0->ipv4_index, up0->ipv6_index);
  // The LUID must be derivable from the index alone.
  EXPECT_EQ(up0->luid, std::uint64_t{up0->ipv4_index} << 24);
  EXPECT_EQ(dad_of(*up0, "192.0.2.10"), kDadPreferred);
  EXPECT_EQ(dad_of(*up0, "2001:db8:1::10"), kDadTentative);
  EXPECT_EQ(dad_of(*up1, "fe80::10"), kDadPreferred);
  EXPECT_EQ(up0->gateways, (std::vector<RawSocketAddress>{raw_socket_address(ip("192.0.2.1"))}));
  EXPECT_EQ(up1->gateways.size(), 2u);
  EXPECT_EQ(up0->dns_servers,
            (std::vector<RawSocketAddress>{raw_socket_address(ip("192.0.2.53"))}));
  EXPECT_TRUE(up1->dns_servers.empty());
  // A GUID text has 36 characters, and the two braces make 38.
  EXPECT_EQ(up0->adapter_name.size(), 38u);
  EXPECT_NE(up0->adapter_name, up1->adapter_name);
  // A second listing (as after a restart: the names come from the file) agrees.
  const auto* again = named(second, u"up0");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->adapter_name, up0->adapter_name);
  EXPECT_EQ(again->network_guid, up0->network_guid);
}

TEST(LinuxNetTables, AListingPastItsBoundFailsWithTheOverflowError) {
  TwoUplinks net;
  ASSERT_TRUE(net.ok);
  RootFolder root;
  net.client.enter([&] {
    // The kernel's answers for three links and their addresses and routes take a few kilobytes.
    EXPECT_TRUE(make_linux_net_tables(kListingMaxBytes)->list_adapters().ok());
    // The same listing under a bound of 2048 bytes must end with an error and not with a shortened
    // list.
    const auto listed = make_linux_net_tables(2048)->list_adapters();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), kErrorBufferOverflow);
  });
  ASSERT_TRUE(net.client.entered());
}

TEST(LinuxNetTables, WithoutTheMachineRootTheListingFails) {
  ::unsetenv("OVRIM_ROOT");
  // The variable is unset first, so the listing has no folder in which to keep the adapter GUIDs.
  NetworkNamespace ns("ulr");
  ASSERT_TRUE(ns.ok());
  ns.enter([] { EXPECT_FALSE(system_net_tables().list_adapters().ok()); });
  ASSERT_TRUE(ns.entered());
}

TEST(LinuxNetTables, BestRoutesAgreeWithTheKernelAndRoutesCanBeWritten) {
  TwoUplinks net;
  ASSERT_TRUE(net.ok);
  const auto server = ip("203.0.113.5");
  // The kernel's own answer is taken before the pinned route exists and serves as the reference
  // for the interface and source address.
  const auto kernel = net.client.output("route get 203.0.113.5");
  net.client.enter([&] {
    auto& tables = system_net_tables();
    const std::uint32_t up0 = if_nametoindex("up0");
    const std::uint32_t up1 = if_nametoindex("up1");
    ASSERT_NE(up0, 0u);
    ASSERT_EQ(NetworkNamespace::field(kernel, "dev"), "up0");

    // Interface 0 leaves the choice open, and the default route of metric 100 through up0 wins
    // over the one of metric 200 through up1.
    const auto best = tables.best_route(server, 0);
    ASSERT_TRUE(best.ok()) << best.error();
    EXPECT_EQ(best->route.interface_index, up0);
    EXPECT_EQ(best->route.luid, std::uint64_t{up0} << 24);
    EXPECT_EQ(best->route.prefix_length, 0);
    EXPECT_EQ(best->route.metric, 100u);
    EXPECT_EQ(ip_of(best->route.next_hop), ip("192.0.2.1"));
    EXPECT_EQ(ip_of(best->source), ip(NetworkNamespace::field(kernel, "src").c_str()));
    EXPECT_EQ(*tables.best_interface(server), up0);

    // Binding the lookup to up1 must yield its route despite the worse metric, along with up1's
    // own source address.
    const auto bound = tables.best_route(server, up1);
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ(bound->route.interface_index, up1);
    EXPECT_EQ(bound->route.metric, 200u);
    EXPECT_EQ(ip_of(bound->source), ip("198.51.100.10"));
    // No route leaves through the loopback interface: the lookup must not pass as on-link.
    EXPECT_FALSE(tables.best_route(server, if_nametoindex("lo")).ok());

    const auto row = tables.interface_row(up0);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->oper_status, kOperStatusUp);
    EXPECT_EQ(row->mtu, 1500u);
    EXPECT_TRUE(tables.ip_interface(up0, common::IpFamily::kV6).ok());
    EXPECT_FALSE(tables.interface_row(999999).ok());

    // A host route through up1 for the same server. Its 32-bit prefix is more specific than the
    // default route's 0, so the unbound lookup moves from up0 to up1 while it exists.
    RouteRow pin;
    pin.interface_index = up1;
    pin.destination = raw_socket_address(server);
    pin.prefix_length = 32;
    pin.next_hop = raw_socket_address(ip("198.51.100.1"));
    EXPECT_EQ(tables.create_route(pin), kErrorSuccess);
    // The repeated create and the repeated delete each have a distinct error, which lets a caller
    // tell a route already there or already gone from a real failure.
    EXPECT_EQ(tables.create_route(pin), kErrorObjectAlreadyExists);
    const auto pinned = tables.best_route(server, 0);
    ASSERT_TRUE(pinned.ok());
    EXPECT_EQ(pinned->route.interface_index, up1);
    EXPECT_EQ(pinned->route.prefix_length, 32);
    EXPECT_EQ(tables.delete_route(pin), kErrorSuccess);
    EXPECT_EQ(tables.delete_route(pin), kErrorNotFound);
  });
  ASSERT_TRUE(net.client.entered());
}

}  // namespace
}  // namespace ovrim::platform::net

/*
 * Exercises the conflict scan from raw table bytes up to the cached list, with fakes in place of
 * the system's sources. Tables are built byte by byte and either parsed directly or served through
 * FakeUdpTable, which sources_of wires into a ConflictSources. The fake records the buffers it is
 * handed, so the tests pin the size-then-fill sequence as well as the listeners found. The scan
 * test at the end adds a manual clock and a scan counter to tell a cached answer from a fresh one.
 */
#include "features/conflict_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace ovrim::features::conflict_scan_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One wanted table row, with the port in host order; table() splits it into network order.
struct Row {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
};

// Appends the value in the machine's own byte order. The offset is taken before the resize and the
// pointer after it, because growing the vector may move its storage.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  const auto at = out.size();
  out.resize(at + 4);
  std::memcpy(out.data() + at, &value, 4);
}

// A table as the system lays it out: count, then rows with the port in network byte order.
std::vector<std::uint8_t> table(UdpFamily family, std::uint32_t count,
                                const std::vector<Row>& rows) {
  std::vector<std::uint8_t> out;
  put_u32(out, count);
  for (const auto& row : rows) {
    // The filler makes a row 4 + 4 + 4 = 12 bytes for IPv4 and 20 + 4 + 4 = 28 for IPv6, matching
    // the row constants. A port read by mistake from inside the filler would be 0x7f7f, not 53.
    out.resize(out.size() + (family == UdpFamily::kV4 ? 4 : 20), 0x7f);  // address (and scope)
    // High byte first: 53 becomes 00 35 and 5353 becomes 14 e9.
    out.push_back(std::uint8_t(row.port >> 8));
    out.push_back(std::uint8_t(row.port & 0xff));
    out.push_back(0xee);  // the high half of the port field is not part of the port
    out.push_back(0xee);
    put_u32(out, row.pid);
  }
  return out;
}

TEST(ConflictTable, ReadsPort53RowsOfBothFamiliesAndNoOtherPort) {
  // The 5353 row stands between two matches, so a reader that stopped at the first other port
  // would lose process 12.
  const auto v4 = table(UdpFamily::kV4, 3, {{53, 10}, {5353, 11}, {53, 12}});
  EXPECT_EQ(dns_listeners_in_table(UdpFamily::kV4, v4, std::uint32_t(v4.size())),
            (std::set<std::uint32_t>{10, 12}));
  const auto v6 = table(UdpFamily::kV6, 2, {{5353, 20}, {53, 21}});
  EXPECT_EQ(v6.size(), 4 + 2 * kUdp6RowBytes);
  EXPECT_EQ(dns_listeners_in_table(UdpFamily::kV6, v6, std::uint32_t(v6.size())),
            (std::set<std::uint32_t>{21}));
}

TEST(ConflictTable, ARowCountBeyondTheBufferReadsOnlyWholeRowsItHolds) {
  // The count claims far more rows than exist; the last row is cut one byte short.
  auto v4 = table(UdpFamily::kV4, 1000000, {{53, 1}, {53, 2}, {53, 3}});
  // The table shrinks from 4 + 3 * 12 = 40 bytes to 39. The 35 bytes after the count hold two
  // whole rows, so process 3 must not be reported.
  v4.pop_back();
  EXPECT_EQ(dns_listeners_in_table(UdpFamily::kV4, v4, std::uint32_t(v4.size())),
            (std::set<std::uint32_t>{1, 2}));
  // A returned size below the buffer's bounds the rows as well, and the other way round.
  const auto v6 = table(UdpFamily::kV6, 2, {{53, 7}, {53, 8}});
  // The returned size of 32 bytes covers the count and one row, although the buffer holds 60 bytes
  // and two rows.
  EXPECT_EQ(dns_listeners_in_table(UdpFamily::kV6, v6, 4 + kUdp6RowBytes),
            (std::set<std::uint32_t>{7}));
  EXPECT_EQ(dns_listeners_in_table(UdpFamily::kV6, std::span(v6).first(4 + kUdp6RowBytes),
                                   std::uint32_t(v6.size())),
            (std::set<std::uint32_t>{7}));
  // Fewer rows counted than present: only the counted ones.
  const auto counted = table(UdpFamily::kV4, 1, {{53, 4}, {53, 5}});
  EXPECT_EQ(dns_listeners_in_table(UdpFamily::kV4, counted, std::uint32_t(counted.size())),
            (std::set<std::uint32_t>{4}));
  // Less than a row count: nothing.
  EXPECT_THAT(dns_listeners_in_table(UdpFamily::kV4, counted, 3), IsEmpty());
}

// A fake system table: answers the size query with `size`, then fills with `bytes`.
struct FakeUdpTable {
  // Announced separately from `bytes`, so a test can claim a size that differs from what the fill
  // reports.
  std::uint32_t size = 0;
  std::vector<std::uint8_t> bytes;
  // Applies to the fill call alone; the size query has its own fixed result.
  platform::Win32Error fill_result = platform::kErrorSuccess;
  std::vector<std::size_t> buffer_sizes;  // every buffer handed over, 0 for the size query

  UdpTableCall operator()(std::span<std::uint8_t> buffer) {
    buffer_sizes.push_back(buffer.size());
    // The size query reports a result other than success and still announces a size, so the caller
    // has to go by the size here. The same code from a fill call counts as a failure.
    if (buffer.empty()) return {122, size};
    for (auto b : buffer) EXPECT_EQ(b, 0) << "the buffer is zero-filled";
    // The copy stops at the shorter of the two, while the reported size below is the full table.
    // With an 8-byte buffer the fake therefore reports 16 bytes, more than the buffer holds.
    std::memcpy(buffer.data(), bytes.data(), std::min(bytes.size(), buffer.size()));
    return {fill_result, std::uint32_t(bytes.size())};
  }
};

// The lambda refers to both fakes instead of copying them, so they must outlive the returned
// sources, and the buffer sizes they record stay visible to the test.
ConflictSources sources_of(FakeUdpTable& v4, FakeUdpTable& v6) {
  ConflictSources sources;
  sources.processes = [] { return std::map<std::uint32_t, std::string>{}; };
  sources.udp_table = [&](UdpFamily family, std::span<std::uint8_t> buffer) {
    return family == UdpFamily::kV4 ? v4(buffer) : v6(buffer);
  };
  return sources;
}

TEST(ConflictTable, TheAnnouncedSizeIsBoundedAtFourBytesAndOneMebibyte) {
  struct Case {
    std::uint32_t announced;
    bool read;
    std::size_t buffer;
  };
  // Rounding up to 8 bytes turns 4 into 8 and 13 into 16, and leaves 16 and 1048576 as they are.
  // The sizes 3 and 1048577 lie just outside the bounds, so no second call may follow.
  for (const Case c : {Case{3, false, 0}, Case{4, true, 8}, Case{13, true, 16}, Case{16, true, 16},
                       Case{kUdpTableMaxBytes, true, kUdpTableMaxBytes},
                       Case{kUdpTableMaxBytes + 1, false, 0}, Case{0, false, 0}}) {
    FakeUdpTable v4{c.announced, table(UdpFamily::kV4, 1, {{53, 99}}), platform::kErrorSuccess, {}};
    FakeUdpTable v6{0, {}, platform::kErrorSuccess, {}};
    std::set<std::uint32_t> listeners;
    collect_dns_listeners(sources_of(v4, v6), UdpFamily::kV4, listeners);
    SCOPED_TRACE(c.announced);
    if (c.read) {
      EXPECT_THAT(v4.buffer_sizes, ElementsAre(0u, c.buffer));
      // A buffer shorter than the row finds nothing; one that holds it finds the listener.
      EXPECT_EQ(listeners.contains(99), c.buffer >= 4 + kUdp4RowBytes);
    } else {
      EXPECT_THAT(v4.buffer_sizes, ElementsAre(0u));
      EXPECT_THAT(listeners, IsEmpty());
    }
  }
}

TEST(ConflictTable, AFailedFillDropsOnlyThatFamily) {
  // Both announced sizes are exact, 4 + 12 and 4 + 28, so the fill result is what separates the
  // families. The row of process 5 does reach the buffer and must still be ignored.
  FakeUdpTable v4{16, table(UdpFamily::kV4, 1, {{53, 5}}), 122, {}};
  FakeUdpTable v6{32, table(UdpFamily::kV6, 1, {{53, 6}}), platform::kErrorSuccess, {}};
  auto sources = sources_of(v4, v6);
  sources.processes = [] {
    return std::map<std::uint32_t, std::string>{{5, "dnsd.exe"}, {6, "resolver"}};
  };
  // "resolver" is no known product, so its executable name also serves as the display name.
  EXPECT_THAT(scan_conflicts_now(sources),
              ElementsAre(ConflictItem{"resolver", "resolver", 6, "dnsListener"}));
}

TEST(ConflictMatch, ProductTableNamesAndCase) {
  struct Case {
    std::string exe;
    std::optional<std::string> display;
  };
  // Case is ignored and one trailing ".exe" is set aside: "XRAY.EXE" gives Xray, but
  // "nordvpn.exe.exe" still has an ending left over. The whole remaining name must match, so
  // "nordvpnx.exe" is nothing.
  for (const auto& c : std::vector<Case>{{"NordVPN.exe", "NordVPN"},
                                         {"Mullvad VPN.exe", "Mullvad VPN"},
                                         {"wireguard-go.exe", "WireGuard"},
                                         {"WireGuard.exe", "WireGuard"},
                                         {"openvpn", "OpenVPN"},
                                         {"XRAY.EXE", "Xray"},
                                         {"protonvpn.client.exe", "Proton VPN"},
                                         {"tunnelbear.maintenance", "TunnelBear"},
                                         {"clash-meta.exe", "Clash / Mihomo"},
                                         {"warp-svc.exe", "Cloudflare WARP"},
                                         {"nordvpn.exe.exe", std::nullopt},
                                         {"nordvpnx.exe", std::nullopt},
                                         {"notepad.exe", std::nullopt},
                                         {".exe", std::nullopt}}) {
    SCOPED_TRACE(c.exe);
    const auto item = match_conflicting_process(40, c.exe, false, 1);
    if (!c.display) {
      EXPECT_FALSE(item.has_value());
      continue;
    }
    ASSERT_TRUE(item.has_value());
    // The process field keeps the spelling that was passed in; only the display name comes from
    // the product.
    EXPECT_EQ(*item, (ConflictItem{*c.display, c.exe, 40, "runningApp"}));
  }
}

TEST(ConflictMatch, ListenersOwnProcessesAndUnexaminedNames) {
  // For a known product that also listens, the listener evidence wins over the running app.
  EXPECT_EQ(match_conflicting_process(7, "NordVPN.exe", true, 1),
            (ConflictItem{"NordVPN", "NordVPN.exe", 7, "dnsListener"}));
  EXPECT_EQ(match_conflicting_process(8, "unbound.exe", true, 1),
            (ConflictItem{"unbound.exe", "unbound.exe", 8, "dnsListener"}));
  EXPECT_FALSE(match_conflicting_process(8, "unbound.exe", false, 1));
  // Ours: the scanning process by id, the service and the routing core by name.
  EXPECT_FALSE(match_conflicting_process(1, "NordVPN.exe", true, 1));
  // These are passed as listeners, which would otherwise be enough for an item, so the name alone
  // rules them out, in whatever case.
  for (const char* own : {"tormane.exe", "Tormane.EXE", "velmora.exe", "VELMORA"}) {
    EXPECT_FALSE(match_conflicting_process(9, own, true, 1)) << own;
  }
  EXPECT_TRUE(match_conflicting_process(9, "tormane", true, 1)) << "only the full names are ours";
  // Names with control characters, C0, DEL or C1, never appear.
  for (const std::string& name : {std::string("dns\x01.exe"), std::string("dns\x7f"),
                                  std::string("dns\xc2\x85.exe"), std::string("a\0b", 3)}) {
    // U+0085 is two bytes in UTF-8, so a check for bytes below 0x20 would miss it. The last name
    // needs its explicit length of 3, or it would end at the zero byte.
    EXPECT_FALSE(match_conflicting_process(9, name, true, 1));
  }
  EXPECT_TRUE(match_conflicting_process(9, "dns\xc2\xa0.exe", true, 1)) << "U+00A0 is no control";
  // 128 bytes are examined, 129 are not.
  EXPECT_TRUE(match_conflicting_process(9, std::string(128, 'a'), true, 1));
  EXPECT_FALSE(match_conflicting_process(9, std::string(129, 'a'), true, 1));
}

TEST(ConflictSort, ListenersFirstThenBytesThenPid) {
  std::vector<ConflictItem> items{{"Windscribe", "windscribe.exe", 5, "runningApp"},
                                  {"adguard", "x", 1, "runningApp"},
                                  {"TunnelBear", "tb.exe", 9, "runningApp"},
                                  {"TunnelBear", "tb.exe", 3, "runningApp"},
                                  {"zed", "zed", 50, "dnsListener"},
                                  {"Zed", "Zed", 60, "dnsListener"},
                                  {"Tunnel", "t", 4, "runningApp"}};
  // Byte order puts capitals before small letters, so "Windscribe" precedes "adguard" and "Zed"
  // precedes "zed" despite its higher process id. A prefix comes first, and the id decides between
  // the two TunnelBear items.
  sort_conflicts(items);
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const auto& i : items) order.emplace_back(i.name, i.pid);
  EXPECT_THAT(order, ElementsAre(std::pair<std::string, std::uint32_t>{"Zed", 60},
                                 std::pair<std::string, std::uint32_t>{"zed", 50},
                                 std::pair<std::string, std::uint32_t>{"Tunnel", 4},
                                 std::pair<std::string, std::uint32_t>{"TunnelBear", 3},
                                 std::pair<std::string, std::uint32_t>{"TunnelBear", 9},
                                 std::pair<std::string, std::uint32_t>{"Windscribe", 5},
                                 std::pair<std::string, std::uint32_t>{"adguard", 1}));
}

TEST(ConflictScan, AKnownListenerIsListedOnceAndTheCacheHolds30Seconds) {
  // An announced size of 0 is below the minimum, so the IPv6 family adds nothing to this scan.
  FakeUdpTable v4{0, {}, platform::kErrorSuccess, {}};
  FakeUdpTable v6{0, {}, platform::kErrorSuccess, {}};
  v4.bytes = table(UdpFamily::kV4, 2, {{53, 30}, {53, 31}});
  v4.size = std::uint32_t(v4.bytes.size());
  // Process 30 is both product and listener and must appear once, 31 listens but is ours, 32
  // matches by name alone, and 33 matches nothing.
  std::map<std::uint32_t, std::string> processes{
      {30, "AdGuardHome.exe"}, {31, "velmora.exe"}, {32, "NordVPN.exe"}, {33, "explorer.exe"}};
  auto sources = sources_of(v4, v6);
  int scans = 0;
  // The map is captured by reference, so the erase below shows up in the next real scan.
  sources.processes = [&] {
    ++scans;
    return processes;
  };
  common::ManualClock clock;
  ConflictScanner scanner(sources, clock);
  const std::vector<ConflictItem> first{{"AdGuard", "AdGuardHome.exe", 30, "dnsListener"},
                                        {"NordVPN", "NordVPN.exe", 32, "runningApp"}};
  EXPECT_EQ(scanner.scan(), first);
  processes.erase(32);
  // The list is now 29.999 s old and still served from the cache. One more millisecond makes it
  // exactly 30 s, which is no longer younger than the lifetime, so the next call scans again.
  clock.advance(kConflictCacheLifetime - std::chrono::milliseconds(1));
  EXPECT_EQ(scanner.scan(), first) << "the cached list, though the process ended";
  EXPECT_EQ(scans, 1);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(scanner.scan(), std::vector<ConflictItem>{first[0]});
  EXPECT_EQ(scans, 2);
}

}  // namespace
}  // namespace ovrim::features::conflict_scan_test

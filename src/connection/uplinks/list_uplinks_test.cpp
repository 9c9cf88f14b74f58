/*
 * Checks list_uplinks and write_ip_list against fake adapter tables, so each name, state and
 * address can be set by hand. Most tests build adapters with the shared helper, change the one
 * property under test, and compare the listed uplinks and the journal lines with exact expected
 * values. A journal line reads stage/code/value/index, with a dash where the code or value is not
 * set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/uplinks/uplink.hpp"
#include "connection/uplinks/uplink_test_support.hpp"

namespace ovrim::connection {
namespace {

using namespace testing;
using common::IpFamily;
using platform::net::testing::FakeNetTables;

// Addresses as texts, so a failed comparison prints something readable.
std::vector<std::string> texts(const std::vector<common::IpAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(common::format_ip(a));
  return out;
}

TEST(ListUplinks, NetworkIdentityHasItsExactBytesWhateverTheSystemOrder) {
  FakeNetTables tables;
  // The friendly name is not hashed, so the identity below depends on adapter_name, the GUID, the
  // gateways and the DNS servers.
  auto a = adapter(u"Ethernet", 7);
  a.adapter_name = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
  a.network_guid = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                    0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
  // Reordered and repeated, with a link-local DNS server that must stay out of the identity.
  a.gateways = {raw("fe80::1"), raw("192.0.2.1"), raw("fe80::1")};
  a.dns_servers = {raw("2001:db8::53"), raw("fe80::53"), raw("198.51.100.53"),
                   raw("198.51.100.53")};
  tables.adapters = {a};
  const auto uplinks = list_uplinks(tables, IpFamily::kV4, {});
  ASSERT_TRUE(uplinks.ok());
  ASSERT_EQ(uplinks->size(), 1u);
  // Pins the hash of the exact input bytes, so a change to the label, the field order or the list
  // format shows up here.
  EXPECT_EQ(uplinks->front().network,
            "a07eae87c846efbbad946f4e31f2adce17758941f3433b6a08e7488703a68727");
  // The repeated fe80::1 is gone and IPv4 sorts before IPv6. Both families stay in the list
  // although IPv4 was asked for.
  EXPECT_EQ(texts(uplinks->front().gateways), (std::vector<std::string>{"192.0.2.1", "fe80::1"}));

  // Adding a DNS server moves the adapter to another identity; no lists at all give the literal
  // "[[],[]]" form.
  tables.adapters[0].dns_servers.push_back(raw("203.0.113.53"));
  // The fake table is changed in place, while uplinks still holds the result from before the
  // change.
  EXPECT_NE(list_uplinks(tables, IpFamily::kV4, {})->front().network, uplinks->front().network);
  tables.adapters[0].dns_servers.clear();
  tables.adapters[0].gateways.clear();
  EXPECT_EQ(list_uplinks(tables, IpFamily::kV4, {})->front().network,
            "ad7e3e323ec0bcda228ff25c57524a429abec1cee60a88b2eadf23d5cc916643");
}

// One adapter for each skip rule, in the order of the checks, with a lookalike name among them
// that must be listed.
TEST(ListUplinks, SkipRulesRecordTheirStageAndTheRestIsListed) {
  FakeNetTables tables;
  auto no_v4 = adapter(u"Wi-Fi", 2);
  no_v4.ipv4_index = 0;  // skipped without a record
  auto nameless = adapter(u"x", 3);
  nameless.friendly_name.reset();
  // The two tunnel names differ in letter case and in having a number, and both must be recognised
  // as the program's own.
  auto own = adapter(u"OVRIMVPN", 4);
  auto own_numbered = adapter(u"OvrimVPN 0123456789aB", 5);
  auto not_ours = adapter(u"ovrimvpn  0123456789ab", 6);  // two spaces: an ordinary adapter
  auto down = adapter(u"Cable", 8);
  down.oper_status = platform::net::kOperStatusDown;
  // Both addresses are refused, one as link-local and one as loopback, so the adapter is up but
  // has no usable address.
  auto apipa = adapter(u"Dongle", 9, {unicast("169.254.3.4"), unicast("127.0.0.2")});
  tables.adapters = {no_v4, nameless, own, own_numbered, not_ours, down, apipa};
  RecordingJournal journal;
  const auto uplinks = list_uplinks(tables, IpFamily::kV4, journal.journal());
  ASSERT_TRUE(uplinks.ok());
  ASSERT_EQ(uplinks->size(), 1u);
  EXPECT_EQ(uplinks->front().name, "ovrimvpn  0123456789ab");
  EXPECT_EQ(uplinks->front().interface_index, 6u);
  // Adapter 3 has no uplinkType line because its name is refused before the type is recorded.
  // Adapter 8 is down, so its second line carries the state value 2. Adapter 6, the one listed,
  // leaves nothing but its type.
  EXPECT_EQ(journal.lines(),
            (std::vector<std::string>{"uplinkName/networkUnavailable/-/3", "uplinkType/-/6/4",
                                      "uplinkOwnTunnel/routingFailed/-/4", "uplinkType/-/6/5",
                                      "uplinkOwnTunnel/routingFailed/-/5", "uplinkType/-/6/6",
                                      "uplinkType/-/6/8", "uplinkState/networkUnavailable/2/8",
                                      "uplinkType/-/6/9", "uplinkAddress/networkUnavailable/-/9"}));
  for (const auto& r : journal.records) {
    EXPECT_EQ(r.event, journal::ServiceEventKind::nativeStage);
    EXPECT_EQ(r.operationId, journal.operation);
  }

  RecordingJournal quiet;
  // With recording off the same skips happen and nothing is submitted.
  ASSERT_TRUE(list_uplinks(tables, IpFamily::kV4, quiet.journal(false)).ok());
  EXPECT_TRUE(quiet.records.empty());
}

// Tests each length bound from both sides: 255 units pass and 256 do not, 128 bytes pass and 129
// do not. The 38 used elsewhere is the length of a GUID in braces.
TEST(ListUplinks, BadNamesFromTheSystemSkipTheAdapterWithoutHarm) {
  struct Case {
    const char* what;
    std::u16string friendly;
    std::size_t adapter_name_bytes;
    bool listed;
  };
  // 0xD800 opens a surrogate pair but 'B' does not complete it, so the text is not valid UTF-16
  // and has no UTF-8 form. The cast keeps the array from being written with an invalid character
  // escape.
  const std::u16string lone_surrogate{u'A', static_cast<char16_t>(0xD800), u'B'};
  const std::vector<Case> cases{
      {"255 units", std::u16string(255, u'n'), 38, true},
      {"256 units: no terminator within the bound", std::u16string(256, u'n'), 38, false},
      {"an unpaired surrogate", lone_surrogate, 38, false},
      {"empty", u"", 38, false},
      {"system name of 128 bytes", u"Ethernet", 128, true},
      {"system name over 128 bytes", u"Ethernet", 129, false},
  };
  for (const auto& c : cases) {
    FakeNetTables tables;
    auto a = adapter(c.friendly, 11);
    a.adapter_name = std::string(c.adapter_name_bytes, 'g');
    tables.adapters = {a};
    RecordingJournal journal;
    const auto uplinks = list_uplinks(tables, IpFamily::kV4, journal.journal());
    ASSERT_TRUE(uplinks.ok()) << c.what;
    EXPECT_EQ(uplinks->size(), c.listed ? 1u : 0u) << c.what;
    if (!c.listed) {
      // The refusal is the sole line, since both name checks come before the type record.
      EXPECT_EQ(journal.lines(), (std::vector<std::string>{"uplinkName/networkUnavailable/-/11"}))
          << c.what;
    }
  }
}

// Mixes good addresses with one or more for each reason to refuse: duplicate detection state,
// unspecified, broadcast, multicast, loopback and a repeat.
TEST(ListUplinks, AddressRulesPerFamilySortedAndWithoutDuplicates) {
  FakeNetTables tables;
  auto a = adapter(u"Ethernet", 12,
                   {unicast("2001:db8::20"), unicast("192.0.2.20"), unicast("fe80::20"),
                    unicast("192.0.2.3", platform::net::kDadDeprecated), unicast("192.0.2.20"),
                    unicast("192.0.2.30", platform::net::kDadTentative),
                    unicast("192.0.2.31", platform::net::kDadDuplicate), unicast("0.0.0.0"),
                    unicast("255.255.255.255"), unicast("224.0.0.1"), unicast("239.1.1.1"),
                    unicast("::"), unicast("::1"), unicast("ff02::1")});
  // A socket address shorter than its family's is not an address at all.
  auto short_v4 = unicast("192.0.2.40");
  // One byte less than the 16 of an IPv4 socket address.
  short_v4.address.length = 15;
  auto short_v6 = unicast("2001:db8::40");
  // One byte less than the 28 of an IPv6 socket address.
  short_v6.address.length = 27;
  a.unicast.push_back(short_v4);
  a.unicast.push_back(short_v6);
  tables.adapters = {a};
  const auto uplinks = list_uplinks(tables, IpFamily::kV6, {});
  ASSERT_TRUE(uplinks.ok());
  ASSERT_EQ(uplinks->size(), 1u);
  EXPECT_EQ(texts(uplinks->front().addresses),
            (std::vector<std::string>{"192.0.2.3", "192.0.2.20", "2001:db8::20", "fe80::20"}));
  // The local address is the first of the sorted list, so it is IPv4 here even though the listing
  // was for IPv6.
  EXPECT_EQ(common::format_ip(uplinks->front().local_address), "192.0.2.3");
}

TEST(ListUplinks, Ipv6KeepsALinkLocalOnlyAdapterAndSkipsAdaptersWithoutIpv6Quietly) {
  FakeNetTables tables;
  auto link_local = adapter(u"Ethernet 2", 21, {unicast("fe80::5")});
  // Differs from the IPv4 index 21, so the checks below show that the IPv6 index is the one used.
  link_local.ipv6_index = 22;
  auto v4_only = adapter(u"Ethernet 3", 23);
  v4_only.ipv6_index = 0;
  tables.adapters = {v4_only, link_local};
  RecordingJournal journal;
  const auto uplinks = list_uplinks(tables, IpFamily::kV6, journal.journal());
  ASSERT_TRUE(uplinks.ok());
  ASSERT_EQ(uplinks->size(), 1u);
  EXPECT_EQ(uplinks->front().interface_index, 22u);
  EXPECT_EQ(texts(uplinks->front().addresses), (std::vector<std::string>{"fe80::5"}));
  // The adapter with IPv6 index 0 leaves no line at all, not even its type.
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{"uplinkType/-/6/22"}));
}

TEST(ListUplinks, AFailedListingIsNetworkUnavailableWithItsRecord) {
  FakeNetTables tables;
  tables.listing_error = platform::net::kErrorBufferOverflow;
  RecordingJournal journal;
  const auto uplinks = list_uplinks(tables, IpFamily::kV4, journal.journal());
  ASSERT_FALSE(uplinks.ok());
  EXPECT_EQ(uplinks.code(), "networkUnavailable");
  // The listing error is carried as the value, and index 0 stands for no adapter in particular.
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{"uplinkAdapters/networkUnavailable/111/0"}));

  // With the error gone, the tables hold no adapters, and that is an empty success and not a
  // failure.
  tables.listing_error.reset();
  const auto empty = list_uplinks(tables, IpFamily::kV4, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(WriteIpList, CompactJsonOfCanonicalTexts) {
  // Starts with a character in place to show that the list is appended and does not replace the
  // text.
  std::string out = "x";
  // The long upper-case form must come out shortened and in lower case, and the mapped address
  // must keep its dotted tail.
  write_ip_list({ip("192.0.2.1"), ip("2001:DB8:0:0:0:0:0:1"), ip("::ffff:1.2.3.4")}, out);
  EXPECT_EQ(out, R"(x["192.0.2.1","2001:db8::1","::ffff:1.2.3.4"])");
  std::string empty;
  write_ip_list({}, empty);
  EXPECT_EQ(empty, "[]");
}

}  // namespace
}  // namespace ovrim::connection

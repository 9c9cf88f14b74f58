/*
 * Drives both collectors with hand-made tables and a manual clock, so the whole JSON text can be
 * compared, durations included. A test puts rows or an error code into the fake, calls a
 * collector, and checks either the full text or single members. The fake advances the clock on
 * each table read, which makes the duration show how many tables were read. Rows, results and
 * clock live in the fixture, so within one test they carry over from one collector call to the
 * next.
 */
#include "diagnostics/network_snapshot.hpp"

#include <gtest/gtest.h>

#include "diagnostics/json_forms.hpp"

namespace ovrim::diagnostics::network_snapshot_test {
namespace {

namespace json = common::json;
namespace net = platform::net;
using namespace std::chrono_literals;

// Hands out the rows a test sets; the clock moves 7 ms per table call.
class FakeTables final : public net::IpHelperTables {
 public:
  explicit FakeTables(common::ManualClock& clock) : clock_(clock) {}
  // A test that sets just the rows gets a successful read, since the result code defaults to
  // success. Each read hands out a copy, so the same rows can be read again.
  net::TableRead<net::IfTableRow> interfaces;
  net::TableRead<net::UnicastTableRow> addresses;
  net::TableRead<net::ForwardTableRow> routes;

  net::TableRead<net::IfTableRow> interface_table() override { return tick(interfaces); }
  net::TableRead<net::UnicastTableRow> unicast_address_table() override { return tick(addresses); }
  net::TableRead<net::ForwardTableRow> route_table() override { return tick(routes); }

 private:
  // Advances the clock before returning, so a failed read costs 7 ms as well. A collector that
  // reads two tables reports 14 ms.
  template <class T>
  T tick(const T& t) {
    clock_.advance(7ms);
    return t;
  }
  common::ManualClock& clock_;
};

net::RawSocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return net::raw_socket_address(common::IpAddress::v4({a, b, c, d}));
}

// Bytes not given stay zero: {0xfe, 0x80} becomes fe80:: and an empty list becomes ::. At most 16
// bytes may be passed, because the copy does not check the length.
net::RawSocketAddress v6(std::initializer_list<std::uint8_t> bytes) {
  common::Ipv6Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return net::raw_socket_address(common::IpAddress::v6(b));
}

// Writes no terminator and leaves the remaining units as they were; in a fresh row those are NUL
// and end the text. The text must fit into N units.
template <std::size_t N>
void set_units(std::array<char16_t, N>& out, std::u16string_view text) {
  std::copy(text.begin(), text.end(), out.begin());
}

// The marker differs from "null", so a missing member cannot pass for one that holds JSON null.
std::string field(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr ? compact_json(*found) : "<absent>";
}

struct Snapshot : ::testing::Test {
  // Must be declared before `tables`, which keeps a reference to it: members are built in this
  // order and destroyed in reverse.
  common::ManualClock clock;
  FakeTables tables{clock};
};

TEST_F(Snapshot, InterfacesWithTheirAddresses) {
  net::IfTableRow row;
  row.interface_index = 12;
  set_units(row.alias, u"Ethernet \u00e9");
  // The expected text has the bytes EF BF BD here, the UTF-8 form of U+FFFD.
  set_units(row.description, u"Intel\xD800 NIC");  // an unpaired surrogate
  row.type = 6;
  row.oper_status = 1;
  row.admin_status = 1;
  row.mtu = 1500;
  // Too large for 32 bits, so the expected 1099511627776 shows that the counter keeps its full
  // width.
  row.in_octets = 1ULL << 40;
  row.out_octets = 2;
  row.in_errors = 3;
  row.out_errors = 4;
  row.in_discards = 5;
  row.out_discards = 6;
  tables.interfaces.rows = std::vector{row};
  // The fields are interface index, address, prefix length, address state and the skip-as-source
  // flag.
  net::UnicastTableRow a4{12, v4(192, 0, 2, 10), 24, 4, false};
  net::UnicastTableRow a6{12, v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 64,
                          1, true};
  net::UnicastTableRow other{13, {}, 0, 0, false};
  other.address.family = 17;  // neither IPv4 nor IPv6: the row stays, the address is null
  other.address.length = 28;
  tables.addresses.rows = std::vector{a4, a6, other};

  // The UTF-8 bytes stand in ordinary literals between the raw ones, because a raw string does not
  // process escapes. The duration of 14 comes from two table reads of 7 ms each.
  EXPECT_EQ(
      compact_json(collect_interfaces(tables, clock)),
      R"({"collector":"ipHelper","data":{"adapters":[{"adminStatus":1,"description":"Intel)"
      "\xEF\xBF\xBD"
      R"( NIC","interfaceIndex":12,"mtu":1500,"name":"Ethernet )"
      "\xC3\xA9"
      R"(","operStatus":1,"receiveDiscards":5,)"
      R"("receiveErrors":3,"receivedBytes":1099511627776,"sendDiscards":6,"sendErrors":4,"sentBytes":2,"type":6}],)"
      R"("addressCollection":{"osCode":null,"status":"collected"},)"
      R"("addresses":[{"address":"192.0.2.10","addressState":4,"interfaceIndex":12,"prefixLength":24,"skipAsSource":false},)"
      R"({"address":"2001:db8::1","addressState":1,"interfaceIndex":12,"prefixLength":64,"skipAsSource":true},)"
      R"({"address":null,"addressState":0,"interfaceIndex":13,"prefixLength":0,"skipAsSource":false}]},)"
      R"("durationMs":14,"status":"collected"})");
}

TEST_F(Snapshot, TableBounds) {
  struct Case {
    std::size_t adapters;
    std::size_t addresses;
    std::size_t adapters_kept;
    std::size_t addresses_kept;
    std::string status;
    std::string address_status;
  };
  // First both tables exactly at their limits, then one adapter too many, then one address too
  // many. Extra adapters leave the address status alone, while extra addresses change both
  // statuses.
  const Case cases[] = {
      {256, 1024, 256, 1024, R"("collected")", R"("collected")"},
      {257, 1024, 256, 1024, R"("truncated")", R"("collected")"},
      {256, 1025, 256, 1024, R"("truncated")", R"("truncated")"},
  };
  for (const auto& c : cases) {
    tables.interfaces.rows = std::vector<net::IfTableRow>(c.adapters);
    tables.addresses.rows = std::vector<net::UnicastTableRow>(c.addresses);
    const json::Value result = collect_interfaces(tables, clock);
    const json::Value& data = *result.find("data");
    EXPECT_EQ(field(result, "status"), c.status);
    EXPECT_EQ(data.find("adapters")->as_array().size(), c.adapters_kept);
    EXPECT_EQ(data.find("addresses")->as_array().size(), c.addresses_kept);
    EXPECT_EQ(field(data, "addressCollection"),
              R"({"osCode":null,"status":)" + c.address_status + "}");
  }
}

TEST_F(Snapshot, AFailingAddressTableMakesTheInterfacesPartial) {
  tables.interfaces.rows = std::vector<net::IfTableRow>(2);
  // Each pair is the code returned by the address table and the expected `addressCollection`. A
  // result of 0 without rows is reported as 13, not as success.
  const std::pair<platform::Win32Error, std::string> cases[] = {
      {5, R"({"osCode":5,"status":"permissionDenied"})"},
      {50, R"({"osCode":50,"status":"unavailable"})"},
      {0, R"({"osCode":13,"status":"unavailable"})"},  // success without a table
  };
  for (const auto& [code, collection] : cases) {
    tables.addresses = {code, std::nullopt};
    const json::Value result = collect_interfaces(tables, clock);
    EXPECT_EQ(field(result, "status"), R"("partial")");
    // Null, not an empty array: the addresses are unknown, which is different from there being
    // none.
    EXPECT_EQ(field(*result.find("data"), "addresses"), "null");
    EXPECT_EQ(field(*result.find("data"), "addressCollection"), collection);
  }
}

TEST_F(Snapshot, FailingTablesGiveTheNativeFailureRecord) {
  // The failure ends the collection before the address table is read, hence 7 ms below and not 14.
  tables.interfaces = {5, std::nullopt};
  EXPECT_EQ(
      compact_json(collect_interfaces(tables, clock)),
      R"({"collector":"ipHelper","durationMs":7,"osCode":5,"reason":"nativeApiFailed","status":"permissionDenied"})");
  tables.routes = {0, std::nullopt};
  EXPECT_EQ(
      compact_json(collect_routes(tables, clock)),
      R"({"collector":"ipHelper","durationMs":7,"osCode":13,"reason":"nativeApiFailed","status":"unavailable"})");
}

TEST_F(Snapshot, Routes) {
  // The fields are interface index, destination, prefix length, next hop, metric and protocol.
  net::ForwardTableRow def{7, v4(0, 0, 0, 0), 0, v4(192, 0, 2, 1), 25, 3};
  net::ForwardTableRow link{7, v6({0xfe, 0x80}), 64, v6({}), 256, 2};
  // Its addresses are left unset and have no IP form, so destination and next hop both become null
  // while the row stays.
  net::ForwardTableRow odd{7, {}, 8, {}, 1, 2};
  tables.routes.rows = std::vector{def, link, odd};
  EXPECT_EQ(
      compact_json(collect_routes(tables, clock)),
      R"({"collector":"ipHelper","data":[)"
      R"({"destination":"0.0.0.0","interfaceIndex":7,"nextHop":"192.0.2.1","prefixLength":0,"protocol":3,"routeMetric":25},)"
      R"({"destination":"fe80::","interfaceIndex":7,"nextHop":"::","prefixLength":64,"protocol":2,"routeMetric":256},)"
      R"({"destination":null,"interfaceIndex":7,"nextHop":null,"prefixLength":8,"protocol":2,"routeMetric":1}],)"
      R"("durationMs":7,"status":"collected"})");
  // Both rounds keep 1024 rows; only the status tells that the second table had one more.
  for (const auto& [n, status] :
       {std::pair<std::size_t, std::string>{1024, R"("collected")"}, {1025, R"("truncated")"}}) {
    tables.routes.rows = std::vector<net::ForwardTableRow>(n);
    const json::Value result = collect_routes(tables, clock);
    EXPECT_EQ(field(result, "status"), status);
    EXPECT_EQ(result.find("data")->as_array().size(), 1024u);
  }
}

TEST_F(Snapshot, AnAliasWithoutTerminatorIsTakenWhole) {
  net::IfTableRow row;
  // Fills all 257 units and leaves no NUL, so the conversion has to stop at the end of the array.
  row.alias.fill(u'a');
  tables.interfaces.rows = std::vector{row};
  // An empty vector is a successful read with no addresses, unlike an absent one.
  tables.addresses.rows = std::vector<net::UnicastTableRow>();
  const json::Value result = collect_interfaces(tables, clock);
  EXPECT_EQ(result.find("data")->find("adapters")->as_array()[0].find("name")->as_string(),
            std::string(257, 'a'));
}

}  // namespace
}  // namespace ovrim::diagnostics::network_snapshot_test

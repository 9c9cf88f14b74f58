/*
 * Drives the adapter session through hand-made fakes and checks its effects in order. Each test
 * builds an `NtWorld`, may plant errors in `w.log.failures` under the text of a log entry, starts
 * a session, and then compares the call log, the failure records and the marker file on disk.
 * `close_route_guard` is the explicit close, while resetting the session pointer is the release.
 * Tests clear `w.log.calls` between phases so that an expected list covers one phase alone.
 */
#include "connection/wireguard_nt/nt_session.hpp"

#include <gtest/gtest.h>

#include "connection/config/profile_checks.hpp"
#include "connection/wireguard_nt/nt_test_support.hpp"

namespace ovrim::connection {
namespace {

using testing::NtWorld;
using Calls = std::vector<std::string>;

const Calls kStartCalls{
    "create",      "route+ 45.83.220.17/32", "configure",        "address 10.66.0.7/32",
    "read row v4", "write row v4",           "route+ 0.0.0.0/0", "address fd00:6f76:1::7/128",
    "read row v6", "write row v6",           "route+ ::/0",      "up"};

// Binary mode keeps the bytes as written, so the result can be compared exactly. A file that
// cannot be opened gives an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The plain start with no planted error: besides the call order it checks the values that the log
// text does not show, such as metrics, next hop and the configuration bytes.
TEST(NtAdapter, StartCreatesConfiguresAndRaisesTheAdapterInOrder) {
  NtWorld w;
  auto session = w.start();
  ASSERT_TRUE(session.ok()) << session.code();
  EXPECT_EQ(w.log.calls, kStartCalls);
  EXPECT_TRUE(w.records.empty());
  EXPECT_TRUE((*session)->up);
  EXPECT_EQ((*session)->luid, testing::FakeNtApi::kLuid);

  // "OvrimVPN " and 12 lower-case hexadecimal digits.
  const std::string name(w.api->created_name.begin(), w.api->created_name.end());
  // The name was narrowed one UTF-16 unit at a time, which keeps it intact because the expected
  // form is pure ASCII.
  EXPECT_TRUE(is_tunnel_interface_name(name)) << name;

  // The outer route: the server's host route over the uplink through its next hop, metric 0.
  const auto& outer = w.tables.created.front();
  EXPECT_EQ(outer.interface_index, 5u);
  EXPECT_EQ(outer.next_hop, testing::raw("192.0.2.1"));
  EXPECT_EQ(outer.metric, 0u);
  // The marker is compared byte for byte, so key order and spacing count. It carries what a later
  // start needs to rebuild the route row for deletion: interface index, destination, prefix length
  // and next hop.
  EXPECT_EQ(read_text(w.marker()),
            R"({"interface_index":5,"destination":"45.83.220.17","prefix_length":32,)"
            R"("next_hop":"192.0.2.1"})");
  // The default routes belong to the adapter, with metric 9999.
  EXPECT_EQ(w.tables.created[1].luid, testing::FakeNtApi::kLuid);
  // Rows are stored in creation order: 0 is the outer route, 1 the IPv4 default and 2 the IPv6
  // default.
  EXPECT_EQ(w.tables.created[1].metric, 9999u);

  // The block handed to the driver is parsed back, so the test checks its meaning and not its byte
  // layout.
  const auto config = platform::wireguard_nt::parse_config_block(w.api->configuration);
  ASSERT_TRUE(config);
  auto private_key = decode_key32(testing::kPrivateKey);
  EXPECT_TRUE(
      std::equal(config->private_key.begin(), config->private_key.end(), private_key->begin()));
  EXPECT_EQ(config->endpoint, w.server);
  EXPECT_EQ(config->endpoint_port, 51820);

  // The fake starts the IPv4 row as {24, 1500, true, 5, true, 1, true, true}. Each of the eight
  // values differs from the expected one, so comparing whole rows catches a field that the start
  // forgot to write.
  const platform::wireguard_nt::AdapterInterfaceRow v4{0,     1380, false, 9999,
                                                       false, 0,    false, false};
  EXPECT_EQ(w.rows.rows.at(common::IpFamily::kV4), v4);
  EXPECT_EQ(w.rows.rows.at(common::IpFamily::kV6).metric, 9999u);
  EXPECT_FALSE(w.rows.rows.at(common::IpFamily::kV6).router_discovery);
}

// The adapter goes down first, the routes follow newest first with the server's host route last,
// and the handle is closed at the end.
TEST(NtAdapter, CloseUndoesEverythingInReverseOrder) {
  NtWorld w;
  auto session = w.start();
  ASSERT_TRUE(session.ok());
  w.log.calls.clear();
  EXPECT_TRUE(close_route_guard(**session).ok());
  EXPECT_EQ(w.log.calls,
            (Calls{"down", "route- ::/0", "route- 0.0.0.0/0", "route- 45.83.220.17/32", "close"}));
  EXPECT_FALSE(std::filesystem::exists(w.marker()));
  // The cleared handle is what tells the later release that nothing is left to close.
  EXPECT_FALSE((*session)->adapter);
  // Released afterwards: nothing is done twice.
  w.log.calls.clear();
  session->reset();
  EXPECT_TRUE(w.log.calls.empty());
}

// Every step that fails releases what the start took, newest first, and leaves no route and no
// marker behind.
TEST(NtAdapter, EachFailingStepReleasesWhatWasTakenInReverseOrder) {
  // `fail` is the exact log entry to break, `code` the word the start returns, and `stage` the one
  // expected record in the form given by `NtWorld::stages()`.
  struct Case {
    std::string fail;
    platform::Win32Error error;
    const char* code;
    const char* stage;
  };
  // "create" appears twice because the system error selects the code word: 1009 gives
  // windowsRegistryCorrupt and 5 gives unsupportedBackend. IPv6 steps are absent, since their
  // failure does not end the start.
  const std::vector<Case> cases{
      {"create", 1009, "windowsRegistryCorrupt", "ntCreate/windowsRegistryCorrupt/failed/1009"},
      {"create", 5, "unsupportedBackend", "ntCreate/unsupportedBackend/failed/5"},
      {"route+ 45.83.220.17/32", 87, "adapterUnavailable",
       "ntRouteCreate/adapterUnavailable/failed/87"},
      {"configure", 87, "invalidConfiguration", "ntConfigure/invalidConfiguration/failed/87"},
      {"address 10.66.0.7/32", 5, "adapterUnavailable", "ntAddress4/adapterUnavailable/failed/5"},
      {"read row v4", 1168, "adapterUnavailable", "ntInterfaceRead/adapterUnavailable/failed/1168"},
      {"write row v4", 87, "adapterUnavailable", "ntInterfaceSet4/adapterUnavailable/failed/87"},
      {"route+ 0.0.0.0/0", 87, "adapterUnavailable", "ntRouteCreate/adapterUnavailable/failed/87"},
      {"up", 31, "adapterUnavailable", "ntUp/adapterUnavailable/failed/31"},
  };
  for (const auto& c : cases) {
    // A fresh world for each case keeps planted errors, records and the marker from leaking into
    // the next one.
    NtWorld w;
    w.log.failures[c.fail] = c.error;
    auto session = w.start();
    ASSERT_FALSE(session.ok()) << c.fail;
    EXPECT_EQ(session.code(), c.code) << c.fail;
    EXPECT_EQ(w.stages(), std::vector<std::string>{c.stage}) << c.fail;
    // What was created is deleted newest first, then the adapter is closed.
    Calls created;
    Calls deleted;
    for (const auto& call : w.log.calls) {
      if (call.rfind("route+ ", 0) == 0 && call != c.fail) created.push_back(call.substr(7));
      if (call.rfind("route- ", 0) == 0) deleted.push_back(call.substr(7));
    }
    EXPECT_EQ(deleted, Calls(created.rbegin(), created.rend())) << c.fail;
    // Without an adapter there is no handle to close, so in the "create" cases the log must not
    // end in "close".
    const bool adapter_made = c.fail != "create";
    EXPECT_EQ(w.log.calls.back() == "close", adapter_made) << c.fail;
    EXPECT_EQ(std::count(w.log.calls.begin(), w.log.calls.end(), "close"), adapter_made ? 1 : 0);
    if (c.fail == "up") {
      // The adapter never came up: it is not set down.
      EXPECT_EQ(std::count(w.log.calls.begin(), w.log.calls.end(), "down"), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(w.marker())) << c.fail;
  }
}

// A failing IPv6 step leaves a working IPv4 session and one record, and the IPv6 default route is
// not attempted.
TEST(NtAdapter, IPv6StepsAreBestEffort) {
  // These three entries come before "route+ ::/0" in `kStartCalls`, so a failure in one of them
  // has to cut that route off.
  for (const std::string fail : {"address fd00:6f76:1::7/128", "read row v6", "write row v6"}) {
    NtWorld w;
    w.log.failures[fail] = 87;
    auto session = w.start();
    ASSERT_TRUE(session.ok()) << fail;
    EXPECT_EQ(std::count(w.log.calls.begin(), w.log.calls.end(), "route+ ::/0"), 0) << fail;
    ASSERT_EQ(w.records.size(), 1u) << fail;
    EXPECT_EQ(w.records[0].code, "adapterUnavailable");
  }
  NtWorld w;
  w.log.failures["route+ ::/0"] = 5010;  // already there: fine, and not ours to delete
  auto session = w.start();
  ASSERT_TRUE(session.ok());
  EXPECT_TRUE(w.records.empty());
  w.log.calls.clear();
  // Released without an explicit close, so this covers the release path's own knowledge of which
  // routes it created.
  session->reset();
  EXPECT_EQ(std::count(w.log.calls.begin(), w.log.calls.end(), "route- ::/0"), 0);
}

TEST(NtAdapter, AnOuterRouteThatAlreadyExistsIsLeftAloneWithoutMarker) {
  // Both error numbers count as "already there": the start goes on, but the session does not own
  // the route.
  for (const platform::Win32Error exists : {183u, 5010u}) {
    NtWorld w;
    w.log.failures["route+ 45.83.220.17/32"] = exists;
    auto session = w.start();
    ASSERT_TRUE(session.ok()) << exists;
    // A marker here would make the next start delete a route that belongs to somebody else.
    EXPECT_FALSE(std::filesystem::exists(w.marker()));
    EXPECT_TRUE(close_route_guard(**session).ok());
    EXPECT_EQ(std::count(w.log.calls.begin(), w.log.calls.end(), "route- 45.83.220.17/32"), 0);
  }
}

TEST(NtAdapter, AServerRouteThatNoLongerLeavesThroughTheUplinkEndsTheStart) {
  NtWorld w;
  // Just the answer for index 0 is altered, from interface 5 to 7. The answer for index 5 stays as
  // the world set it.
  auto other = *w.tables.base.best_route(w.server, 0);
  other.route.interface_index = 7;
  w.tables.base.set_route(w.server, 0, other);
  auto session = w.start();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.code(), "networkUnavailable");
  // The recorded value is 0 because the start refuses a mismatch here; no system call reported an
  // error.
  EXPECT_EQ(w.stages(), Calls{"ntOuterRoute/networkUnavailable/failed/0"});
  EXPECT_FALSE(std::filesystem::exists(w.marker()));
  // The adapter was already made when the route was checked, so it has to be closed again.
  EXPECT_EQ(w.log.calls.back(), "close");
}

TEST(NtAdapter, ChecksBeforeAnyAdapterIsMade) {
  // `change` runs after the environment and request are built. A null `code` means that the start
  // must fail but the word is not checked.
  struct Case {
    const char* what;
    std::function<void(NtWorld&, NtStartRequest&)> change;
    const char* code;
  };
  const std::vector<Case> cases{
      {"lease over",
       [](NtWorld& w, NtStartRequest& r) {
         // The clock stands exactly on the expiry second, which already counts as over.
         w.clock.set_system(std::chrono::system_clock::time_point(
             std::chrono::seconds(r.profile.lease_expires_at)));
       },
       "expired"},
      {"uplink gone", [](NtWorld& w, NtStartRequest&) { w.tables.base.adapters.clear(); },
       "networkUnavailable"},
      {"bad server key", [](NtWorld&, NtStartRequest& r) { r.profile.server_public_key = "AAAA"; },
       nullptr},
      {"library refused", [](NtWorld& w, NtStartRequest&) { w.write_library("another build"); },
       "invalidConfiguration"},
  };
  for (const auto& c : cases) {
    NtWorld w;
    w.clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
    // The environment takes the library's digest now. "library refused" rewrites the file
    // afterwards, so the expected digest no longer matches. In the same way the request holds an
    // uplink found before "uplink gone" empties the adapter list.
    auto env = w.env();
    auto request = w.request();
    c.change(w, request);
    auto session = load_wireguard_nt(std::move(request), env);
    ASSERT_FALSE(session.ok()) << c.what;
    if (c.code != nullptr) {
      EXPECT_EQ(session.code(), c.code) << c.what;
    }
    // An empty log proves that no adapter, route or row was touched.
    EXPECT_TRUE(w.log.calls.empty()) << c.what;
  }
}

TEST(NtAdapter, ARouteAnotherProgramDeletedCountsAsDeleted) {
  // Either number on deletion means the route is gone, so the close succeeds, removes the marker
  // and records nothing.
  for (const platform::Win32Error gone : {2u, 1168u}) {
    NtWorld w;
    auto session = w.start();
    ASSERT_TRUE(session.ok());
    w.log.failures["route- 45.83.220.17/32"] = gone;
    EXPECT_TRUE(close_route_guard(**session).ok()) << gone;
    EXPECT_FALSE(std::filesystem::exists(w.marker()));
    EXPECT_TRUE(w.records.empty());
  }
}

TEST(NtAdapter, AFailedCloseKeepsTheMarkerAndTheReleaseRetries) {
  NtWorld w;
  auto session = w.start();
  ASSERT_TRUE(session.ok());
  w.log.failures["route- 0.0.0.0/0"] = 5;
  w.log.calls.clear();
  auto closed = close_route_guard(**session);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.code(), "cleanupFailed");
  // The marker outlives a close that leaves anything behind, even when the route that failed is
  // not the one it describes.
  EXPECT_TRUE(std::filesystem::exists(w.marker()));
  EXPECT_EQ(w.stages(), Calls{"ntRouteDelete/cleanupFailed/failed/5"});
  // The route is deleted by the next close once the system lets it.
  w.log.failures.clear();
  w.log.calls.clear();
  EXPECT_TRUE(close_route_guard(**session).ok());
  // A single entry shows that the first close carried on past the failure: the other routes and
  // the adapter were dealt with then and are not repeated.
  EXPECT_EQ(w.log.calls, Calls{"route- 0.0.0.0/0"});
  EXPECT_FALSE(std::filesystem::exists(w.marker()));
}

TEST(NtAdapter, AnAdapterThatCannotBeSetDownIsClosedOnlyByTheRelease) {
  NtWorld w;
  auto session = w.start();
  ASSERT_TRUE(session.ok());
  // This error stays planted for the rest of the test, so the release below meets it too.
  w.log.failures["down"] = 31;
  w.log.calls.clear();
  EXPECT_EQ(close_route_guard(**session).code(), "cleanupFailed");
  EXPECT_EQ(w.log.calls,
            (Calls{"down", "route- ::/0", "route- 0.0.0.0/0", "route- 45.83.220.17/32"}));
  // The close removed the routes but kept the handle, so that setting the adapter down can be
  // tried again.
  EXPECT_TRUE((*session)->adapter);
  w.log.calls.clear();
  session->reset();  // the release
  // The release closes the adapter even though setting it down fails a second time.
  EXPECT_EQ(w.log.calls, (Calls{"down", "close"}));
}

TEST(NtAdapter, AFailedConfigurationWhoseUndoFailsReportsTheCleanup) {
  NtWorld w;
  w.log.failures["up"] = 31;
  w.log.failures["route- 0.0.0.0/0"] = 5;
  auto session = w.start();
  ASSERT_FALSE(session.ok());
  // The failed cleanup takes precedence over adapterUnavailable, which a failed "up" reports when
  // its undo works.
  EXPECT_EQ(session.code(), "cleanupFailed");
  // The start's close tried once; the release closes again and then sweeps what is left.
  EXPECT_EQ(std::count(w.log.calls.begin(), w.log.calls.end(), "route- 0.0.0.0/0"), 3);
  EXPECT_EQ(w.log.calls.back(), "route- 0.0.0.0/0");
  EXPECT_EQ(std::count(w.log.calls.begin(), w.log.calls.end(), "close"), 1);
}

TEST(NtAdapter, AMarkerLeftByACrashIsClearedAtTheNextStart) {
  NtWorld w;
  auto session = w.start();
  ASSERT_TRUE(session.ok());
  // Saved first, because the close below deletes the file.
  const auto left = read_text(w.marker());
  // The service died: its routes stayed, and so did the marker.
  ASSERT_TRUE(close_route_guard(**session).ok());
  std::ofstream(w.marker()) << left;
  // Drops the rows deleted by the close, so that what follows is the work of the stale-route
  // cleanup alone.
  w.tables.deleted.clear();

  // No session is involved: the route is rebuilt from the marker in the routing folder.
  clear_stale_outer_route(w.tables, w.routing, w.env().checks.verify_protected_path);
  ASSERT_EQ(w.tables.deleted.size(), 1u);
  const auto& route = w.tables.deleted[0];
  EXPECT_EQ(route.interface_index, 5u);
  EXPECT_EQ(route.destination, platform::net::raw_socket_address(w.server));
  EXPECT_EQ(route.prefix_length, 32);
  EXPECT_EQ(route.next_hop, testing::raw("192.0.2.1"));
  EXPECT_FALSE(std::filesystem::exists(w.marker()));
}

}  // namespace
}  // namespace ovrim::connection

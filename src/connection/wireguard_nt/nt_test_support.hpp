/*
 * The fakes hold a reference to one `CallLog`, so driver calls, row changes and route changes
 * appear in a single sequence. `NtWorld` owns the log, the fakes, a temporary folder and a manual
 * clock, and `start()` joins `request()` and `env()` into a session start. The environment points
 * back into the world, so a world must stay in place and outlive its sessions. Errors are planted
 * by log text before the call that should fail.
 */
#pragma once
// Hand-made driver, library, adapter rows and route table for the WireGuard NT tests: every call
// goes into one shared log ("create", "route+ 45.83.220.17/32", ...) and any call can be made to
// fail with a chosen Windows error number.

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connection/config/digest.hpp"
#include "connection/config/handshake_clock.hpp"
#include "connection/config/test_fixtures.hpp"
#include "connection/uplinks/uplink_routes.hpp"
#include "connection/uplinks/uplink_test_support.hpp"
#include "connection/wireguard_nt/nt_session.hpp"
#include "platform/files.hpp"
#include "platform/net/testing/fake_net_tables.hpp"
#include "platform/testing/temp_folder.hpp"
#include "platform/wireguard_nt/config_block.hpp"

namespace ovrim::connection::testing {

namespace net = platform::net;
namespace nt = platform::wireguard_nt;

// The log of every call and the errors to inject, by the log entry's text.
struct CallLog {
  std::vector<std::string> calls;
  std::map<std::string, platform::Win32Error> failures;

  // Logs first and then looks up the error, so failed calls show in the log as well. Success is 0,
  // which lets callers write `if (const auto e = ...)`.
  platform::Win32Error call(const std::string& entry) {
    calls.push_back(entry);
    const auto it = failures.find(entry);
    return it == failures.end() ? platform::kErrorSuccess : it->second;
  }
};

inline std::string prefix_text(const net::RouteRow& row) {
  const auto address = net::ip_of(row.destination);
  return (address ? common::format_ip(*address) : std::string("?")) + "/" +
         std::to_string(row.prefix_length);
}

// Acts as a single adapter: the handle arguments are ignored, and the state sits in public fields
// for tests to read or set.
class FakeNtApi final : public nt::NtApi {
 public:
  explicit FakeNtApi(CallLog& log) : log_(log) {}
  // The last block handed over, kept even when "configure" is made to fail.
  std::vector<std::uint8_t> configuration;
  // Written into the block on each read back, so a test can set the handshake without touching the
  // stored bytes.
  std::uint64_t handshake = 0;
  bool state_up = false;
  std::u16string created_name;

  platform::SysResult<nt::AdapterHandle> create_adapter(const std::u16string& name,
                                                        const std::u16string& type) override {
    created_name = name;
    // A wrong type is refused before logging, so such a call leaves no "create" entry, though its
    // name is already stored.
    if (type != u"WireGuard") return platform::Win32Failure{platform::kErrorInvalidParameter};
    if (const auto e = log_.call("create")) return platform::Win32Failure{e};
    // The fake's own address serves as a handle that is not null.
    return nt::AdapterHandle{this};
  }
  // Closing returns nothing, so an error planted for "close" has no effect.
  void close_adapter(nt::AdapterHandle) override { (void)log_.call("close"); }
  std::uint64_t adapter_luid(nt::AdapterHandle) override { return kLuid; }
  platform::Win32Error set_adapter_state(nt::AdapterHandle, bool up) override {
    const auto e = log_.call(up ? "up" : "down");
    // A failed change leaves the old state in place, as the state query will then report.
    if (e == 0) state_up = up;
    return e;
  }
  platform::SysResult<bool> adapter_state(nt::AdapterHandle) override {
    if (const auto e = log_.call("state")) return platform::Win32Failure{e};
    return state_up;
  }
  platform::Win32Error set_configuration(nt::AdapterHandle,
                                         std::span<const std::uint8_t> config) override {
    configuration.assign(config.begin(), config.end());
    return log_.call("configure");
  }
  platform::Win32Error get_configuration(nt::AdapterHandle, std::span<std::uint8_t> out) override {
    if (const auto e = log_.call("read configuration")) return e;
    std::copy(configuration.begin(), configuration.end(), out.begin());
    // Must follow the copy, which would otherwise overwrite the handshake. `out` needs room for
    // the whole stored block.
    nt::set_last_handshake(out, handshake);
    return platform::kErrorSuccess;
  }

  // Equals 0x11 << 24 | 6 << 48, which differs from the uplink's 0x0006000005000000, so tests can
  // tell the adapter's routes from the uplink's.
  static constexpr std::uint64_t kLuid = 0x0006000011000000ULL;

 private:
  CallLog& log_;
};

// Stands in for loading the driver library. It does not write to the call log but counts loads and
// releases in its own fields.
class FakeNtLibrary final : public nt::NtLibrary {
 public:
  explicit FakeNtLibrary(std::shared_ptr<FakeNtApi> api) : api_(std::move(api)) {}
  // Entry point names listed here are looked up as null.
  std::set<std::string> missing;
  platform::Win32Error load_error = 0;
  int loads = 0;
  int releases = 0;

  platform::SysResult<nt::ModuleHandle> load(const std::filesystem::path&) override {
    // Counts attempts, including those that `load_error` then refuses.
    ++loads;
    if (load_error != 0) return platform::Win32Failure{load_error};
    return nt::ModuleHandle{this};
  }
  void* entry_point(nt::ModuleHandle, const char* name) override {
    // Any pointer that is not null will do, because `bind` ignores the table and returns the
    // shared fake.
    return missing.count(name) ? nullptr : this;
  }
  void release(nt::ModuleHandle) override { ++releases; }
  std::shared_ptr<nt::NtApi> bind(nt::ModuleHandle,
                                  std::span<void* const, nt::kEntryPointCount>) override {
    return api_;
  }

 private:
  std::shared_ptr<FakeNtApi> api_;
};

// Holds one row per address family and ignores the adapter's LUID.
class FakeAdapterRows final : public nt::AdapterRows {
 public:
  explicit FakeAdapterRows(CallLog& log) : log_(log) {}
  // Starting values that the session is expected to replace; the start test depends on them
  // differing from the final IPv4 row.
  std::map<common::IpFamily, nt::AdapterInterfaceRow> rows{
      {common::IpFamily::kV4, {24, 1500, true, 5, true, 1, true, true}},
      {common::IpFamily::kV6, {0, 1500, true, 5, true, 1, false, false}}};

  platform::Win32Error add_address(std::uint64_t, const common::IpAddress& address,
                                   std::uint8_t prefix) override {
    return log_.call("address " + common::format_ip(address) + "/" + std::to_string(prefix));
  }
  platform::SysResult<nt::AdapterInterfaceRow> read_row(std::uint64_t,
                                                        common::IpFamily family) override {
    if (const auto e = log_.call(std::string("read row ") + name(family))) {
      return platform::Win32Failure{e};
    }
    return rows.at(family);
  }
  platform::Win32Error write_row(std::uint64_t, common::IpFamily family,
                                 const nt::AdapterInterfaceRow& row) override {
    const auto e = log_.call(std::string("write row ") + name(family));
    // The row changes only on success, so after a failed write the old row is still read.
    if (e == 0) rows[family] = row;
    return e;
  }

  static const char* name(common::IpFamily family) {
    return family == common::IpFamily::kV4 ? "v4" : "v6";
  }

 private:
  CallLog& log_;
};

// The fake tables' lookups with route writes that go through the log ("route+ P", "route- P").
class LoggedNetTables final : public net::NetTables {
 public:
  explicit LoggedNetTables(CallLog& log) : log_(log) {}
  // Answers the lookups. Route writes do not reach it, so `best_route` gives the same result
  // before and after a route is created.
  net::testing::FakeNetTables base;
  // Holds attempted rows, including those whose creation was made to fail; `deleted` works the
  // same way.
  std::vector<net::RouteRow> created;
  std::vector<net::RouteRow> deleted;

  platform::SysResult<std::vector<net::RawAdapter>> list_adapters() override {
    return base.list_adapters();
  }
  platform::SysResult<std::uint32_t> best_interface(const common::IpAddress& d) override {
    return base.best_interface(d);
  }
  platform::SysResult<net::BestRoute> best_route(const common::IpAddress& d,
                                                 std::uint32_t index) override {
    return base.best_route(d, index);
  }
  platform::SysResult<net::IpInterfaceRow> ip_interface(std::uint32_t index,
                                                        common::IpFamily family) override {
    return base.ip_interface(index, family);
  }
  platform::SysResult<net::InterfaceRow> interface_row(std::uint32_t index) override {
    return base.interface_row(index);
  }
  platform::Win32Error create_route(const net::RouteRow& row) override {
    created.push_back(row);
    return log_.call("route+ " + prefix_text(row));
  }
  platform::Win32Error delete_route(const net::RouteRow& row) override {
    deleted.push_back(row);
    return log_.call("route- " + prefix_text(row));
  }

 private:
  CallLog& log_;
};

// One uplink "Ethernet" (index 5, 192.0.2.10, gateway 192.0.2.1) that is the system's route to
// the profile's server, a protected folder holding a library of known digest, and the fakes.
struct NtWorld {
  // Comes first because the fakes below keep references to it: members are built in this order and
  // destroyed in reverse. `folder` precedes the paths for the same reason.
  CallLog log;
  std::shared_ptr<FakeNtApi> api = std::make_shared<FakeNtApi>(log);
  FakeNtLibrary library{api};
  FakeAdapterRows rows{log};
  LoggedNetTables tables{log};
  NtLibraryCache cache;
  std::vector<journal::ServiceEvent> records;
  // Paths that the protection check refuses with permissionDenied.
  std::set<std::filesystem::path> unprotected;
  platform::testing::TempFolder folder;
  common::ManualClock clock;
  common::IpAddress server = ip("45.83.220.17");
  std::filesystem::path library_path = folder.path() / "install" / "wireguard.dll";
  std::filesystem::path routing = folder.path() / "routing";

  NtWorld() {
    std::filesystem::create_directories(library_path.parent_path());
    std::filesystem::create_directories(routing);
    write_library("driver build 1");
    net::RawAdapter ethernet;
    ethernet.adapter_name = "{00000000-0000-4000-8000-000000000005}";
    ethernet.friendly_name = u"Ethernet";
    ethernet.ipv4_index = ethernet.ipv6_index = 5;
    // Index 5 from bit 24 and interface type 6 from bit 48 make 0x0006000005000000.
    ethernet.luid = std::uint64_t{5} << 24 | std::uint64_t{6} << 48;
    ethernet.if_type = 6;
    ethernet.oper_status = net::kOperStatusUp;
    ethernet.unicast = {{raw("192.0.2.10"), net::kDadPreferred}};
    ethernet.gateways = {raw("192.0.2.1")};
    tables.base.adapters = {ethernet};
    tables.base.best_interfaces[common::IpFamily::kV4] = 5;
    net::BestRoute best;
    best.route.interface_index = 5;
    best.route.luid = ethernet.luid;
    best.route.destination = net::raw_socket_address(server);
    best.route.next_hop = raw("192.0.2.1");
    best.route.metric = 25;
    best.source = raw("192.0.2.10");
    tables.base.set_route(server, 0, best);
    // The lookups with index 0 and index 5 start out equal. Changing only the first simulates a
    // server route that has left the uplink.
    tables.base.set_route(server, 5, best);
    tables.base.ip_rows[{5, common::IpFamily::kV4}] = {10};
    // Has to lie before the lease end in `valid_profile()`, since a start with an expired lease
    // fails.
    clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
  }

  // Replaces the whole file. An environment built earlier keeps the old digest and will then
  // refuse the library.
  void write_library(const std::string& content) {
    std::ofstream(library_path, std::ios::binary | std::ios::trunc) << content;
  }

  std::string digest_of_library() const {
    std::ifstream in(library_path, std::ios::binary);
    return sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  // Pointers and lambdas refer to this world, while the digest is a snapshot of the library file
  // at the time of the call.
  NtEnvironment env() {
    NtEnvironment e;
    e.tables = &tables;
    e.rows = &rows;
    e.cache = &cache;
    e.checks.library = &library;
    e.checks.verify_protected_path = [this](const std::filesystem::path& p) -> common::Status {
      if (unprotected.count(p)) return common::make_error("permissionDenied");
      return {};
    };
    e.checks.expected_digest = digest_of_library();
    e.checks.submit = [this](journal::ServiceEvent r) { records.push_back(std::move(r)); };
    // Both submit functions feed `records`, so library checks and session stages end up in one
    // list.
    e.submit = e.checks.submit;
    e.clock = &clock;
    // Writes real files, which lets tests look for the marker on disk.
    e.write_file = [](const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
      return platform::write_atomic(p, bytes);
    };
    return e;
  }

  Uplink uplink() {
    // Takes the best ranked uplink, or an empty one when the ranking fails, and leaves it to the
    // start to refuse that.
    auto ranked = uplink_route(tables, server, {});
    return ranked.ok() ? ranked->front() : Uplink{};
  }

  NtStartRequest request() {
    NtStartRequest r;
    r.profile = valid_profile();
    r.private_key = common::SecretString(kPrivateKey);
    r.uplink = uplink();
    r.library_path = library_path;
    r.handshake_clock_path = handshake_clock_path(routing, kPrivateKey);
    return r;
  }

  common::Result<std::unique_ptr<NtSession>> start() { return load_wireguard_nt(request(), env()); }

  std::filesystem::path marker() const { return routing / kOuterRouteMarkerFile; }

  // "stage/code/value" of every record.
  std::vector<std::string> stages() const {
    // Each entry has four parts with the outcome third, as in "ntUp/adapterUnavailable/failed/31".
    // A missing text shows as "-" and a missing number as -1.
    std::vector<std::string> out;
    for (const auto& r : records) {
      out.push_back(r.stage.value_or("-") + "/" + r.code.value_or("-") + "/" +
                    r.outcome.value_or("-") + "/" + std::to_string(r.value.value_or(-1)));
    }
    return out;
  }
};

}  // namespace ovrim::connection::testing

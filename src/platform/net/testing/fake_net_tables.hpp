/*
 * Answers each network table query from public containers the test fills, and logs route writes in
 * two vectors. Lookups are exact map finds, so no prefix matching or metric comparison takes
 * place. Writes do not feed back into the lookups: after a create, best_route still answers from
 * what set_route stored.
 */
#pragma once
// Hand-made network tables for the logic above the seam: a test fills in adapters, routes and
// interface rows, injects errors, and reads back the route writes.

#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/net/net_tables.hpp"

namespace ovrim::platform::net::testing {

class FakeNetTables final : public NetTables {
 public:
  using Key = std::pair<common::IpAddress, std::uint32_t>;  // destination, interface (0: any)

  std::vector<RawAdapter> adapters;
  // When set, it takes precedence over adapters.
  std::optional<Win32Error> listing_error;
  std::map<std::tuple<common::IpFamily, std::array<std::uint8_t, 16>, std::uint32_t>, BestRoute>
      routes;
  std::map<common::IpFamily, std::uint32_t> best_interfaces;
  std::map<std::pair<std::uint32_t, common::IpFamily>, IpInterfaceRow> ip_rows;
  std::map<std::uint32_t, InterfaceRow> interface_rows;
  // Shared by create_route and delete_route, so a test that wants them to differ must change it
  // between the calls.
  Win32Error route_write_result = kErrorSuccess;
  std::vector<RouteRow> created;
  std::vector<RouteRow> deleted;
  int listings = 0;

  // The route to `destination` over `interface_index` (0: the unrestricted best route).
  void set_route(const common::IpAddress& destination, std::uint32_t interface_index,
                 const BestRoute& route) {
    // Assignment replaces an earlier route under the same key, so a test can change the answer
    // midway.
    routes[{destination.family, destination.bytes, interface_index}] = route;
  }

  SysResult<std::vector<RawAdapter>> list_adapters() override {
    // Counted before the error check, so failed listings count too.
    ++listings;
    if (listing_error) return Win32Failure{*listing_error};
    return adapters;
  }
  SysResult<std::uint32_t> best_interface(const common::IpAddress& destination) override {
    const auto it = best_interfaces.find(destination.family);
    if (it == best_interfaces.end()) return Win32Failure{kErrorNetworkUnreachable};
    return it->second;
  }
  SysResult<BestRoute> best_route(const common::IpAddress& destination,
                                  std::uint32_t interface_index) override {
    // An entry stored for interface 0 does not serve a query for interface 7; each index needs its
    // own set_route call.
    const auto it = routes.find({destination.family, destination.bytes, interface_index});
    if (it == routes.end()) return Win32Failure{kErrorNetworkUnreachable};
    return it->second;
  }
  SysResult<IpInterfaceRow> ip_interface(std::uint32_t index, common::IpFamily family) override {
    const auto it = ip_rows.find({index, family});
    if (it == ip_rows.end()) return Win32Failure{kErrorNotFound};
    return it->second;
  }
  SysResult<InterfaceRow> interface_row(std::uint32_t index) override {
    const auto it = interface_rows.find(index);
    if (it == interface_rows.end()) return Win32Failure{kErrorFileNotFound};
    return it->second;
  }
  Win32Error create_route(const RouteRow& route) override {
    // Recorded before the result is returned, so an attempt that reports failure is in the list as
    // well.
    created.push_back(route);
    return route_write_result;
  }
  Win32Error delete_route(const RouteRow& route) override {
    deleted.push_back(route);
    return route_write_result;
  }
};

}  // namespace ovrim::platform::net::testing

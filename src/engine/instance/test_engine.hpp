#pragma once
// An engine built from the service's document for tests: rule files in a folder of the test's
// own, the controller on a free loopback port, every DNS server pointed at a local responder and
// the tunnel outbound "vpn" a direct outbound that leaves through the loopback interface. The TUN
// inbound is left out unless asked for: a started engine would make its device, addresses and
// routes in the test's network namespace (tests of the device run in namespaces of their own).

#include <memory>

#include "engine/core/config_reader.hpp"
#include "engine/core/test_samples.hpp"
#include "engine/instance/engine.hpp"

namespace ovrim::engine::test {

inline Options sample_options(const TempFolder& folder, std::uint16_t dns_port,
                              bool with_tun = false) {
  write_file(folder, "country.json", R"({"rules":[{"ip_cidr":["5.8.0.0/16"]}],"version":3})");
  write_file(folder, "apps.json", R"({"rules":[],"version":3})");
  write_file(folder, "sites.json",
             R"({"rules":[{"domain":[],"domain_suffix":["example.com"]}],"version":3})");
  auto options = read_options(document_in(folder.path()));
  Options o = std::move(*options);
  o.controller.listen_port = 0;
  if (!with_tun) o.inbounds.clear();
  for (auto& s : o.dns.servers) {
    s.server = IpAddress::v4({127, 0, 0, 1});
    s.server_port = dns_port;
  }
  for (auto& out : o.outbounds) {
    if (out.tag != "vpn") continue;
#ifdef __linux__
    out.direct.bind_interface = "lo";
#else
    // No interface name to pin to is known here; the loopback bind address alone is used.
    out.direct.bind_interface.clear();
    o.route.default_interface.clear();
#endif
    out.direct.inet4_bind_address = IpAddress::v4({127, 0, 0, 1});
    out.direct.inet6_bind_address.reset();
  }
  return o;
}

}  // namespace ovrim::engine::test

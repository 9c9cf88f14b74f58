#pragma once
// A process table for the rule sets' tests: processes with parents, starts and image paths, and
// the sockets they own, with counts of what was asked.

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/ip_text.hpp"
#include "routing_core/apps/app_system.hpp"

namespace ovrim::routing_core::test {

struct FakeProcess {
  Pid parent = 0;
  std::int64_t start = 0;
  std::optional<std::string> path;  // nothing: the path cannot be read
};

class FakeAppSystem final : public AppSystem {
 public:
  std::map<Pid, FakeProcess> processes;
  std::map<std::uint16_t, std::vector<Pid>> owners_by_port;  // by source port
  std::atomic<int> owner_calls{0};
  std::atomic<int> identity_calls{0};
  std::atomic<int> path_calls{0};

  common::Result<std::vector<Pid>> owners(engine::Network, const engine::SocketAddress& source,
                                          const engine::SocketAddress&) override {
    ++owner_calls;
    const auto it = owners_by_port.find(source.port);
    if (it == owners_by_port.end()) return common::make_error("not_found", "no owner");
    return it->second;
  }
  common::Result<AppIdentity> identity(Pid pid) override {
    ++identity_calls;
    const auto it = processes.find(pid);
    if (it == processes.end()) return common::make_error("not_found", "exited");
    return AppIdentity{it->second.parent, it->second.start};
  }
  common::Result<std::string> path(Pid pid) override {
    ++path_calls;
    const auto it = processes.find(pid);
    if (it == processes.end() || !it->second.path) {
      return common::make_error("permissionDenied", "unreadable");
    }
    return *it->second.path;
  }
};

// A TCP flow from 10.0.0.2:<port> to 198.51.100.7:443.
inline engine::FlowMetadata flow_from(std::uint16_t port,
                                      engine::Network network = engine::Network::kTcp) {
  engine::FlowMetadata flow;
  flow.network = network;
  flow.source = engine::SocketAddress{*common::parse_ip("10.0.0.2"), port};
  flow.destination = engine::Destination::address(*common::parse_ip("198.51.100.7"), 443);
  return flow;
}

}  // namespace ovrim::routing_core::test

#pragma once
// The pieces of the routing-core document, each built from the checked inputs of one start.

#include <string>
#include <vector>

#include "common/json.hpp"
#include "connection/config/attempt_config.hpp"
#include "connection/config/controller_secret.hpp"
#include "connection/config/core_config.hpp"

namespace ovrim::connection::detail {

struct DocumentInputs {
  const AttemptConfig& attempt;
  const CoreConfigContext& context;
  bool ipv6;
  std::string interface_name;
  ProbeNames probes;
  std::string dns_server;  // the profile's first IPv4 DNS server, else its first one

  // The legacy and NT back ends get the IPv4 probe servers and rules.
  bool ipv4_probes() const {
    return attempt.kind == AdapterKind::wireGuardGo || attempt.kind == AdapterKind::wireGuardNt;
  }
};

common::json::Value tun_inbound(const DocumentInputs& in);
common::json::Value dns_section(const DocumentInputs& in);
common::json::Value outbounds(const DocumentInputs& in);
common::json::Value wireguard_endpoint(const DocumentInputs& in);
common::json::Value route_section(const DocumentInputs& in);
common::json::Value controller(const DocumentInputs& in);

}  // namespace ovrim::connection::detail

#pragma once
// The routing core's configuration document: one JSON object per core start that describes the
// TUN inbound, DNS, the outbounds to the physical network and into the tunnel, the route rules
// with their rule sets, and the engine's controller. Routing policy reaches the core only through
// the rule files the document names.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"
#include "connection/config/attempt_config.hpp"

namespace ovrim::connection {

struct CoreConfigContext {
  std::string uplink_interface;          // the physical adapter chosen for this attempt
  std::filesystem::path routing_folder;  // the "routing" folder of the service data folder
  common::SecretString controller_secret;
  std::uint16_t controller_port = 0;  // the loopback port reserved for the controller
};

inline constexpr std::uint16_t kMinControllerPort = 1024;
inline constexpr std::size_t kMaxUplinkNameBytes = 256;
inline constexpr std::string_view kTunnelNamePrefix = "OvrimVPN ";
// The only origin the controller admits: one under the reserved "localhost" name that no page
// served from the network can have.
inline constexpr std::string_view kControllerOrigin = "http://ovrim-controller.localhost";

// The document, members in ascending byte order at every level, or "routingFailed" (the uplink
// is one of our own tunnel adapters) or "invalidConfiguration". Every call names the TUN adapter
// anew (`make_interface_name`); the name stands in "inbounds"[0]."interface_name".
common::Result<common::json::Value> build_core_config(const AttemptConfig& attempt,
                                                      const CoreConfigContext& context, bool ipv6);

// "OvrimVPN " followed by 12 lower-case hexadecimal digits from a new random UUID.
std::string make_interface_name();

}  // namespace ovrim::connection

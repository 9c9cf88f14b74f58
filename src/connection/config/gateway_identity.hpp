#pragma once
// The gateway identity: a digest that names the server side of a connection path, stable as long
// as what it is made of stays the same, so that a path that worked once is recognised later.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "connection/config/attempt_config.hpp"

namespace ovrim::connection {

inline constexpr std::string_view kWireGuardGatewayLabel = "ovrim-gateway-context-v2";
inline constexpr std::string_view kVlessGatewayLabel = "ovrim-vless-gateway-context-v1";

// Lower-case hexadecimal SHA-256 (64 characters) of the kind's label, one zero byte and a compact
// JSON array: for the WireGuard kinds [version, endpointAddress, endpointPort, serverPublicKey,
// [dnsServers...], mtu]; for vlessReality [version, serverAddress, serverPort, serverName,
// publicKey, shortId, flow, fingerprint, the profile's mtu]. The VLESS uuid and the leases do
// not enter. "invalidConfiguration" when a text is not valid UTF-8 (or the lease is missing).
common::Result<std::string> gateway_context(const AttemptConfig& attempt);

}  // namespace ovrim::connection

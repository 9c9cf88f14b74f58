#pragma once
// The per-start filters of a protected routing-core start: the server endpoint blocked for every
// program but the routing core running as SYSTEM, and that core's traffic to the server let
// through the armed blocks on the physical uplink. They live in a dynamic session the start
// holds, so they end with the start or with the service process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/ip_text.hpp"
#include "common/result.hpp"
#include "platform/filtering.hpp"

namespace ovrim::connection {

// Only SYSTEM is granted the match right.
inline constexpr std::string_view kCoreUserSddl = "D:(A;;CC;;;SY)";
inline constexpr std::uint8_t kEndpointBlockWeight = 1;
inline constexpr std::uint8_t kEndpointPermitWeight = 10;

struct EndpointScope {
  common::IpAddress server;
  std::uint8_t protocol = 0;  // 6 (VLESS) or 17 (WireGuard)
  std::uint16_t server_port = 0;
  std::optional<std::uint16_t> local_port;  // the UDP port reserved for WireGuard
  std::uint64_t uplink_luid = 0;
};

// The endpoint block, the core permit, the outbound permit and the inbound permit, in this
// order, each under a new random key, at the layers of the server's family.
std::vector<platform::FilterDescription> endpoint_filters(
    const EndpointScope& scope, const platform::AppId& core,
    const platform::SecurityDescriptor& system_only);

struct StartSessions {
  std::unique_ptr<platform::FilteringEngine> endpoint;  // endpoint filters, later tunnel permits
  std::unique_ptr<platform::FilteringEngine> grant;     // split-guard grant permits
};

// How the sessions are opened (the machine's engine, or a test's store).
using OpenDynamicSession =
    std::function<platform::SysResult<std::unique_ptr<platform::FilteringEngine>>()>;

// Blocking. Opens the endpoint session, adds the four endpoint filters in one transaction and
// opens the grant session. "protectionUnavailable" on any failure; nothing of the start remains.
common::Result<StartSessions> arm_session_protection(
    const std::filesystem::path& core_executable, const EndpointScope& scope,
    const OpenDynamicSession& open = [] {
      return platform::open_filtering_engine(platform::SessionKind::kDynamic);
    });

// Blocking. In one transaction of the endpoint session, the four tunnel permits for the adapter.
// "protectionUnavailable" without a session or on any failure.
common::Status permit_tunnel_luid(platform::FilteringEngine* endpoint_session,
                                  std::uint64_t tunnel_luid);

}  // namespace ovrim::connection

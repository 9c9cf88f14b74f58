/*
 * Builds and installs the filters that belong to one start of a connection. A start opens a
 * dynamic session, derives the core's identity and the permitted user, and adds four endpoint
 * filters in one transaction; a second session is then opened and returned with the first. Tunnel
 * permits are added later to the endpoint session, so they share its lifetime. Each failure is
 * reported as the same code word, and sessions opened so far close on the way out.
 */
#include "connection/protection/session_protection.hpp"

#include <string>

#include "connection/protection/protection_filters.hpp"

namespace ovrim::connection {
namespace {

using platform::FilterAction;
using platform::FilterCondition;
using platform::FilterDescription;
using platform::kErrorSuccess;
using platform::MatchType;
namespace wfp = platform::wfp;

platform::ConditionValue server_value(const common::IpAddress& server) {
  auto b = server.octets();
  if (server.family == common::IpFamily::kV4) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
  }
  platform::V6Address v6{};
  std::copy(b.begin(), b.end(), v6.begin());
  return v6;
}

// Keys are random, so filters of two starts don't clash, and they are removed by closing their
// session and not by key.
FilterDescription described(const common::Uuid& layer, std::uint8_t weight, FilterAction action,
                            std::vector<FilterCondition> conditions) {
  return {common::new_uuid_v4(),        layer,  kProtectionSublayerKey,
          std::string(kProtectionName), weight, action,
          std::move(conditions)};
}

common::Error unavailable() { return common::make_error("protectionUnavailable"); }

// Adds `filters` in one transaction of `engine`; aborts on any failure.
bool add_all(platform::FilteringEngine& engine, const std::vector<FilterDescription>& filters) {
  // A false result means none of the filters took effect: a failed add or commit aborts the whole
  // batch, and a failed begin leaves nothing to undo.
  if (engine.begin_transaction() != kErrorSuccess) return false;
  for (const auto& f : filters) {
    if (!engine.add_filter(f).ok()) {
      engine.abort_transaction();
      return false;
    }
  }
  if (engine.commit_transaction() == kErrorSuccess) return true;
  engine.abort_transaction();
  return false;
}

}  // namespace

std::vector<FilterDescription> endpoint_filters(const EndpointScope& scope,
                                                const platform::AppId& core,
                                                const platform::SecurityDescriptor& system_only) {
  bool v4 = scope.server.family == common::IpFamily::kV4;
  // These three conditions are shared by all four filters. Each list below starts as a copy of
  // them, so the additions for the core and for the uplink stay apart.
  std::vector<FilterCondition> endpoint = {
      field_equals(wfp::kConditionIpRemoteAddress, server_value(scope.server)),
      field_equals(wfp::kConditionIpProtocol, scope.protocol),
      field_equals(wfp::kConditionIpRemotePort, scope.server_port)};
  auto core_permit = endpoint;
  // Application and user are tested at the connect layers, as the transport layers carry no such
  // identity. Both must match, so the same executable run by another user is still blocked.
  core_permit.push_back(field_equals(wfp::kConditionAleAppId, core));
  core_permit.push_back(field_equals(wfp::kConditionAleUserId, system_only));
  auto uplink = endpoint;
  uplink.push_back(field_equals(wfp::kConditionIpLocalInterface, scope.uplink_luid));
  // Without a fixed local port the condition is left out and the permits accept any local port on
  // the uplink.
  if (scope.local_port)
    uplink.push_back(field_equals(wfp::kConditionIpLocalPort, *scope.local_port));
  const auto& connect = v4 ? wfp::kLayerAleAuthConnectV4 : wfp::kLayerAleAuthConnectV6;
  const auto& out = v4 ? wfp::kLayerOutboundTransportV4 : wfp::kLayerOutboundTransportV6;
  const auto& in = v4 ? wfp::kLayerInboundTransportV4 : wfp::kLayerInboundTransportV6;
  // At the connect layer the permit outweighs the block, so the core passes and other programs
  // reach the block. The two transport permits are needed as well, since the armed blocks sit at
  // those layers.
  return {described(connect, kEndpointBlockWeight, FilterAction::kBlock, endpoint),
          described(connect, kEndpointPermitWeight, FilterAction::kPermit, core_permit),
          described(out, kEndpointPermitWeight, FilterAction::kPermit, uplink),
          described(in, kEndpointPermitWeight, FilterAction::kPermit, uplink)};
}

common::Result<StartSessions> arm_session_protection(const std::filesystem::path& core_executable,
                                                     const EndpointScope& scope,
                                                     const OpenDynamicSession& open) {
  // The endpoint session is owned by this local from here on, so each early return closes it.
  auto endpoint = open();
  if (!endpoint) return unavailable();
  auto core = platform::application_id_from_file(core_executable);
  if (!core) return unavailable();
  auto system_only = platform::security_descriptor_from_sddl(kCoreUserSddl);
  if (!system_only) return unavailable();
  if (!add_all(**endpoint, endpoint_filters(scope, *core, *system_only))) return unavailable();
  // The second session is opened only after the filters are committed, and nothing is added to it
  // here; it is passed to the caller empty.
  auto grant = open();
  if (!grant) return unavailable();  // the endpoint session closes, its filters with it
  return StartSessions{std::move(*endpoint), std::move(*grant)};
}

common::Status permit_tunnel_luid(platform::FilteringEngine* endpoint_session,
                                  std::uint64_t tunnel_luid) {
  // Without an open endpoint session there would be nothing to tie the permits to, so a null
  // pointer is refused before any filter is built.
  if (endpoint_session == nullptr) return unavailable();
  if (!add_all(*endpoint_session, tunnel_permit_filters(tunnel_luid))) return unavailable();
  return {};
}

}  // namespace ovrim::connection

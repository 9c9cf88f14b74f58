/*
 * Brings a WireGuard adapter up on Windows and takes it down again, keeping in one NtSession what
 * has to be undone. load_wireguard_nt checks the request before anything is created, creates the
 * adapter and has configure_nt_adapter pin the server to the uplink, set keys, addresses and
 * routes, and switch the adapter up last. Created routes are noted at once, so close_route_guard
 * can also undo a configuration that stopped halfway. A failed close keeps its leftovers for
 * another call, while drop_route_guard releases the session for good. verify_nt_routes checks a
 * running session and repairs its interface rows.
 */
#include "connection/wireguard_nt/nt_session.hpp"

#include "connection/config/core_config.hpp"
#include "connection/config/profile_checks.hpp"
#include "connection/uplinks/outer_route.hpp"
#include "connection/uplinks/uplink_routes.hpp"
#include "connection/wireguard_nt/nt_stage.hpp"
#include "platform/files.hpp"
#include "platform/protected_dir.hpp"
#include "platform/wireguard_nt/config_block.hpp"

namespace ovrim::connection {

namespace net = platform::net;
namespace nt = platform::wireguard_nt;
using common::IpFamily;

namespace {

common::Error fail(std::string_view code) { return common::make_error(code, "WireGuard NT"); }

// Records the failed step under its token and wraps the code word in an error, so a caller can do
// both in its return statement.
common::Error stage(const NtSession& s, std::string_view token, platform::Win32Error error,
                    std::string_view code) {
  return fail(stage_failure(s.env.submit, token, error, code));
}

// Windows has two codes for an entry that is already there, and both count.
bool already_exists(platform::Win32Error e) {
  return e == net::kErrorAlreadyExists || e == net::kErrorObjectAlreadyExists;
}

bool not_found(platform::Win32Error e) {
  return e == platform::kErrorFileNotFound || e == net::kErrorNotFound;
}

// Turns each byte into one UTF-16 unit, which is right for ASCII text only.
std::u16string widen(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

std::uint8_t host_prefix(const common::IpAddress& a) {
  return a.family == IpFamily::kV4 ? 32 : 128;
}

// The outer route: the server's host route over the uplink, through the uplink's next hop.
common::Status create_outer_route(NtSession& s) {
  // The lookup is tied to the uplink's interface, so the next hop is the uplink's own and not that
  // of a route the system may prefer.
  auto best = s.env.tables->best_route(s.server, s.uplink.interface_index);
  if (!best) return stage(s, "ntResolve", best.error(), "networkUnavailable");
  net::RouteRow row;
  row.interface_index = s.uplink.interface_index;
  row.destination = net::raw_socket_address(s.server);
  // A full-length prefix wins over the tunnel's default route of length 0 whatever the metrics,
  // which keeps packets to the server out of the tunnel.
  row.prefix_length = host_prefix(s.server);
  row.next_hop = best->route.next_hop;
  row.metric = 0;
  const auto e = s.env.tables->create_route(row);
  if (already_exists(e)) return {};  // another program's route: nothing of ours to undo
  if (e != 0) return stage(s, "ntRouteCreate", e, "adapterUnavailable");
  // Noted before the marker is written, so the route is undone even if the marker fails.
  s.routes.push_back({row, false});
  if (const auto hop = net::ip_of(row.next_hop)) {
    const OuterRouteMarker marker{row.interface_index, s.server, row.prefix_length, *hop};
    const auto text = serialize_outer_route_marker(marker);
    const auto path = s.handshake_clock_path.parent_path() / kOuterRouteMarkerFile;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    // A failed marker write does not stop the start. The path is kept only after success, so the
    // close removes only a marker this session wrote.
    if (s.env.write_file(path, bytes)) s.marker_path = path;
  }
  return {};
}

struct FamilyStages {
  std::string_view address;
  std::string_view interface_set;
};

// Address, interface row and default route of one family; the failure's code word when a step
// failed (already recorded).
common::Status configure_family(NtSession& s, const common::IpAddress& address, std::uint16_t mtu) {
  const bool v4 = address.family == IpFamily::kV4;
  const FamilyStages stages = v4 ? FamilyStages{"ntAddress4", "ntInterfaceSet4"}
                                 : FamilyStages{"ntAddress6", "ntInterfaceSet6"};
  constexpr std::string_view kCode = "adapterUnavailable";
  if (const auto e = s.env.rows->add_address(s.luid, address, host_prefix(address)); e != 0) {
    return stage(s, stages.address, e, kCode);
  }
  // The row is read, changed and written back, so fields not set below keep their values.
  auto row = s.env.rows->read_row(s.luid, address.family);
  if (!row) return stage(s, "ntInterfaceRead", row.error(), kCode);
  // Windows accepts an IPv4 interface row only with a site prefix length of 0.
  if (v4) row->site_prefix_length = 0;
  row->mtu = mtu;
  // With the automatic metric on, Windows would work out its own value and ignore the one set
  // next.
  row->automatic_metric = false;
  row->metric = kNtInterfaceMetric;
  row->router_discovery = false;
  // No duplicate address detection, so the address need not wait for probes before it can be used.
  row->dad_transmits = 0;
  // With both flags off, traffic for the adapter's address is not sent or accepted through other
  // interfaces. verify_nt_routes later restores this state.
  row->weak_host_send = false;
  row->weak_host_receive = false;
  if (const auto e = s.env.rows->write_row(s.luid, address.family, *row); e != 0) {
    return stage(s, stages.interface_set, e, kCode);
  }
  net::RouteRow route;
  route.luid = s.luid;
  route.destination =
      net::raw_socket_address(v4 ? common::IpAddress::v4({}) : common::IpAddress::v6({}));
  // Length 0 matches every destination of the family, and any more specific route wins over it.
  route.prefix_length = 0;
  route.metric = kNtDefaultRouteMetric;
  const auto e = s.env.tables->create_route(route);
  // Only a route created here is noted for deletion; one that already existed is accepted and left
  // alone by the cleanup.
  if (e == 0) {
    s.routes.push_back({route, false});
  } else if (!already_exists(e)) {
    return stage(s, "ntRouteCreate", e, kCode);
  }
  return {};
}

bool outer_route_holds(NtSession& s) {
  return uplink_available(*s.env.tables, s.uplink, s.server) &&
         uplink_is_best_route(*s.env.tables, s.uplink, s.server);
}

// Deletes one route; false (recorded) when it is still there.
bool delete_route(NtSession& s, NtRoute& route) {
  // Lets the close be repeated: routes that are done are skipped, and only the remaining ones are
  // tried again.
  if (route.deleted) return true;
  const auto e = s.env.tables->delete_route(route.row);
  // A route that has already gone counts as deleted, since the aim is its absence.
  if (e == 0 || not_found(e)) {
    route.deleted = true;
    return true;
  }
  (void)stage_failure(s.env.submit, "ntRouteDelete", e, "cleanupFailed");
  return false;
}

common::Result<std::unique_ptr<NtSession>> create_session(const NtStartRequest& request,
                                                          const common::IpAddress& server,
                                                          const NtEnvironment& env) {
  // The library is obtained before a session exists, so a refusal leaves nothing to undo.
  auto api = env.cache->get(request.library_path, env.checks);
  if (!api) return std::move(api).error();
  auto session = std::make_unique<NtSession>();
  session->env = env;
  session->api = *api;
  session->handshake_clock_path = request.handshake_clock_path;
  session->uplink = request.uplink;
  session->server = server;
  session->name = make_interface_name();
  auto adapter = session->api->create_adapter(widen(session->name), widen(kNtTunnelType));
  if (!adapter) {
    // A corrupt registry gets its own code, so the caller can tell it from a back end that is
    // merely unavailable.
    const auto e = adapter.error();
    return stage(*session, "ntCreate", e,
                 e == nt::kErrorRegistryCorrupt ? "windowsRegistryCorrupt" : "unsupportedBackend");
  }
  // Stored at once, so that from here on the session's destructor closes the adapter.
  session->adapter = *adapter;
  session->luid = session->api->adapter_luid(*adapter);
  return session;
}

}  // namespace

// Does nothing after an explicit release, which has already reset the API pointer.
NtSession::~NtSession() { drop_route_guard(*this); }

NtEnvironment system_nt_environment() {
  // The clock keeps its default, and submit stays empty here and in the checks, which sends
  // records to the service journal.
  NtEnvironment env;
  env.tables = &net::system_net_tables();
  env.rows = &nt::system_adapter_rows();
  env.cache = &NtLibraryCache::process();
  env.checks.library = &nt::system_nt_library();
  env.checks.verify_protected_path = platform::verify_protected_path;
  env.checks.expected_digest = std::string(built_in_nt_library_digest());
  env.write_file = platform::write_atomic;
  return env;
}

common::Result<std::unique_ptr<NtSession>> load_wireguard_nt(NtStartRequest request,
                                                             const NtEnvironment& env) {
  // The key text goes with the request on every way out; the decoded keys wipe themselves.
  if (auto valid = validate_wireguard_profile(request.profile); !valid) {
    return std::move(valid).error();
  }
  // A lease that ends in the current second already counts as expired.
  if (common::unix_now(*env.clock) >= request.profile.lease_expires_at) return fail("expired");
  const auto server = common::parse_ip(request.profile.endpoint_address);
  if (!server) return fail("invalidConfiguration");
  // Checked before the adapter is created, so a lost uplink costs no driver work.
  if (!uplink_available(*env.tables, request.uplink, *server)) return fail("networkUnavailable");
  auto session = create_session(request, *server, env);
  if (!session) return session;
  if (auto configured = configure_nt_adapter(**session, request); !configured) {
    // A failed cleanup outranks the configuration error, because something may be left in the
    // system. It is reported even if the second attempt, made by the release on the next line,
    // succeeds.
    auto closed = close_route_guard(**session);
    drop_route_guard(**session);
    if (!closed) return std::move(closed).error();
    return std::move(configured).error();
  }
  return session;
}

common::Status configure_nt_adapter(NtSession& s, const NtStartRequest& request) {
  // Comes before the default routes, so that the server is already pinned to the uplink when they
  // appear.
  if (auto routed = create_outer_route(s); !routed) return routed;
  auto private_key = decode_key32(request.private_key.view());
  if (!private_key) return std::move(private_key).error();
  auto public_key = decode_key32(request.profile.server_public_key);
  if (!public_key) return std::move(public_key).error();
  const auto block =
      nt::write_config_block({std::span<const std::uint8_t, 32>(private_key->data(), 32),
                              std::span<const std::uint8_t, 32>(public_key->data(), 32), s.server,
                              request.profile.endpoint_port});
  if (const auto e = s.api->set_configuration(*s.adapter, block.bytes); e != 0) {
    return stage(s, "ntConfigure", e, "invalidConfiguration");
  }
  const auto v4 = common::IpAddress::v4(request.profile.ipv4_address);
  if (auto done = configure_family(s, v4, request.profile.mtu); !done) return done;
  // IPv6 is best effort: its failure is recorded and the adapter runs with IPv4.
  (void)configure_family(s, common::IpAddress::v6(request.profile.ipv6_address),
                         request.profile.mtu);
  // Checked again now that the default routes are in place, since they or a change of network may
  // have altered the way to the server.
  if (!outer_route_holds(s)) return stage(s, "ntOuterRoute", 0, "networkUnavailable");
  if (const auto e = s.api->set_adapter_state(*s.adapter, true); e != 0) {
    return stage(s, "ntUp", e, "adapterUnavailable");
  }
  // Set only after success, so the close sets down only an adapter that was set up.
  s.up = true;
  return {};
}

common::Status close_route_guard(NtSession& s) {
  bool down_failed = false;
  bool failed = false;
  if (s.adapter && s.up) {
    if (const auto e = s.api->set_adapter_state(*s.adapter, false); e == 0) {
      s.up = false;
    } else {
      (void)stage_failure(s.env.submit, "ntDown", e, "cleanupFailed");
      // The adapter stays open and marked as up for a later call, while the routes below are still
      // deleted.
      down_failed = failed = true;
    }
  }
  // Newest first takes the tunnel's default routes away before the server's host route. One
  // failure does not stop the others from being tried.
  for (auto it = s.routes.rbegin(); it != s.routes.rend(); ++it) {
    if (!delete_route(s, *it)) failed = true;
  }
  // The marker stays as long as anything failed, so it is not lost while the outer route may still
  // exist.
  if (!failed && s.marker_path) {
    std::error_code ignored;
    std::filesystem::remove(*s.marker_path, ignored);
    s.marker_path.reset();
  }
  // Only a failure to set the adapter down keeps it open; a route that could not be deleted does
  // not.
  if (s.adapter && !down_failed) {
    s.api->close_adapter(*s.adapter);
    s.adapter.reset();
  }
  if (failed) return fail("cleanupFailed");
  return {};
}

void drop_route_guard(NtSession& s) {
  if (!s.api) return;  // released already, or never held an adapter
  (void)close_route_guard(s);
  // An adapter is left here only if it could not be set down. It is closed anyway, as no later
  // call will do it.
  if (s.adapter) {
    s.api->close_adapter(*s.adapter);
    s.adapter.reset();
  }
  // Gives each remaining route a second attempt; a further failure is recorded and then dropped
  // with the list.
  for (auto& route : s.routes) (void)delete_route(s, route);
  s.routes.clear();
  // Comes last because the steps above need the API, and it marks the session as released.
  s.api.reset();
}

common::Status verify_nt_routes(NtSession& s) {
  // The route goes first, so a lost uplink is reported as such even when the adapter is down too.
  if (!outer_route_holds(s)) return stage(s, "ntOuterRoute", 0, "networkUnavailable");
  if (!s.adapter) return fail("adapterUnavailable");
  auto state = s.api->adapter_state(*s.adapter);
  if (!state) return stage(s, "ntState", state.error(), "adapterUnavailable");
  // Being down is a valid answer and not a failed call, so no stage is recorded.
  if (!*state) return fail("adapterUnavailable");
  for (const auto family : {IpFamily::kV4, IpFamily::kV6}) {
    auto row = s.env.rows->read_row(s.luid, family);
    // An unreadable row is passed over, and a row with both flags off is not rewritten, so a check
    // with nothing to repair writes nothing.
    if (!row || (!row->weak_host_send && !row->weak_host_receive)) continue;
    row->weak_host_send = false;
    row->weak_host_receive = false;
    const std::string_view token = family == IpFamily::kV4 ? "ntStrongHost4" : "ntStrongHost6";
    // The outcome is only recorded: if the write fails, the flags are still on and the next check
    // tries again.
    if (const auto e = s.env.rows->write_row(s.luid, family, *row); e != 0) {
      (void)stage_failure(s.env.submit, token, e, "adapterUnavailable");
    } else {
      stage_success(s.env.submit, token);
    }
  }
  return {};
}

}  // namespace ovrim::connection

#pragma once
// The WireGuard NT back end's adapter: created and configured by the service (addresses,
// interface rows, default routes, the outer route that pins the VPN server to the physical
// uplink with its marker file), checked while it runs, and undone by its route guard.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/ip_text.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"
#include "connection/uplinks/uplink.hpp"
#include "connection/wireguard_nt/nt_library_gate.hpp"
#include "pipe/records.hpp"
#include "platform/net/net_tables.hpp"
#include "platform/wireguard_nt/nt_api.hpp"

namespace ovrim::connection {

inline constexpr std::uint32_t kNtInterfaceMetric = 9999;
inline constexpr std::uint32_t kNtDefaultRouteMetric = 9999;
// A handshake older than this (in whole seconds) no longer counts as recent.
inline constexpr std::uint64_t kNtHandshakeFreshSeconds = 240;
inline constexpr std::string_view kNtTunnelType = "WireGuard";

// What the NT back end reaches outside itself; the defaults are the system's.
struct NtEnvironment {
  platform::net::NetTables* tables = nullptr;
  platform::wireguard_nt::AdapterRows* rows = nullptr;
  NtLibraryCache* cache = nullptr;
  NtLibraryChecks checks;
  const common::Clock* clock = &common::SystemClock::instance();
  RecordSink submit;
  // Replaces a file's content atomically (the marker, the handshake clock).
  std::function<common::Status(const std::filesystem::path&, std::span<const std::uint8_t>)>
      write_file;
};

// The system's tables, library, process cache, protection check, built-in digest and journal.
NtEnvironment system_nt_environment();

struct NtStartRequest {
  pipe::Profile profile;
  common::SecretString private_key;  // Base64 text exactly as received
  Uplink uplink;
  std::filesystem::path library_path;
  std::filesystem::path handshake_clock_path;
};

struct NtRoute {
  platform::net::RouteRow row;
  bool deleted = false;
};

// One adapter and what it put into the system. Released by `drop_route_guard` (also when it is
// destroyed); the route guard's operations are not reentrant.
struct NtSession {
  NtEnvironment env;
  std::shared_ptr<platform::wireguard_nt::NtApi> api;
  std::optional<platform::wireguard_nt::AdapterHandle> adapter;
  std::string name;  // the adapter's interface name
  std::uint64_t luid = 0;
  bool up = false;
  std::vector<NtRoute> routes;  // in creation order
  std::optional<std::filesystem::path> marker_path;
  std::filesystem::path handshake_clock_path;
  Uplink uplink;
  common::IpAddress server;
  std::uint64_t last_handshake = 0;  // 100-ns units since 1601
  common::Clock::MonotonicTime last_handshake_seen{};

  NtSession() = default;
  NtSession(const NtSession&) = delete;
  NtSession& operator=(const NtSession&) = delete;
  ~NtSession();
};

// Validates the request, loads the library (once per process), creates the adapter and
// configures it. A failure after the adapter exists undoes everything first. Blocking.
common::Result<std::unique_ptr<NtSession>> load_wireguard_nt(NtStartRequest request,
                                                             const NtEnvironment& env);

// The configuration of a created adapter, each step kept in `session` so the route guard can
// undo it.
common::Status configure_nt_adapter(NtSession& session, const NtStartRequest& request);

// Sets the adapter down, deletes its routes newest first, the marker with them, and closes the
// adapter. "cleanupFailed" when the adapter could not be set down or a route not deleted; the
// session then keeps what is left for a later call.
common::Status close_route_guard(NtSession& session);

// The release of a session: the close, then whatever the close left (the adapter closed, the
// remaining routes deleted oldest first). Never fails.
void drop_route_guard(NtSession& session);

// Whether the server's route still leaves through the uplink and the adapter is up; turns the
// adapter's weak-host flags back off where they were turned on.
common::Status verify_nt_routes(NtSession& session);

// Whether the adapter's peer completed a handshake within the last 240 s, by the wall clock and
// by the monotonic clock; persists a newer handshake to the handshake-clock file.
common::Result<bool> nt_adapter_state(NtSession& session);

// 100-ns units since 1601 as nanoseconds since 1970 (0 before 1970, saturated at the top).
std::uint64_t nt_time_to_unix_ns(std::uint64_t nt_time);

}  // namespace ovrim::connection

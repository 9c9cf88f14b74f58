#pragma once
// The back-end kinds of a connection attempt and their stored names.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovrim::connection {

// One byte; the names below are the JSON form ("successful-paths.json").
enum class AdapterKind : std::uint8_t {
  wireGuardUserspace = 0,  // the engine's own WireGuard endpoint inside the routing core
  wireGuardGo = 1,         // the legacy user-space WireGuard implementation inside the routing core
  wireGuardNt = 2,         // a WireGuard NT kernel adapter made by the service
  vlessReality = 3,        // VLESS over REALITY inside the routing core
};

std::string_view adapter_kind_name(AdapterKind kind);
// Exact, case-sensitive.
std::optional<AdapterKind> adapter_kind_from_name(std::string_view name);

// The two tokens that name the routing core's WireGuard back ends. The service writes them into
// the document's private key `ovrim_wireguard_backend` and into its journal; the routing core
// selects by them.
inline constexpr std::string_view kEngineBackendToken = "wireguard-engine";
inline constexpr std::string_view kLegacyBackendToken = "wireguard-legacy";

}  // namespace ovrim::connection

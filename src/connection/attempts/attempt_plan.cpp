/*
 * Decides which back ends a connect tries and in what order, and maps a kind to its journal name
 * and status label.
 */
#include "connection/attempts/attempt_plan.hpp"

#include <algorithm>

namespace ovrim::connection {

common::Result<std::vector<AdapterKind>> plan_attempts(std::string_view protocol_mode,
                                                       const std::vector<AdapterKind>& supported,
                                                       bool vless_usable) {
  const bool automatic = protocol_mode == "auto";
  if (protocol_mode == "vless") {
    if (!vless_usable) return common::make_error("vlessUnavailable", "no usable VLESS lease");
    return std::vector<AdapterKind>{AdapterKind::vlessReality};
  }
  if (!automatic && protocol_mode != "wireguard") {
    return common::make_error("invalidConfiguration", "unknown protocol mode");
  }
  // Supported kinds keep their given order. VLESS is filtered out even if listed, so the automatic
  // mode cannot hold it twice; an empty list in "wireguard" mode gives an empty plan, not an
  // error.
  std::vector<AdapterKind> plan;
  std::copy_if(supported.begin(), supported.end(), std::back_inserter(plan),
               [](AdapterKind kind) { return kind != AdapterKind::vlessReality; });
  // Going last makes VLESS the fallback after the WireGuard kinds.
  if (automatic && vless_usable) plan.push_back(AdapterKind::vlessReality);
  return plan;
}

std::string_view backend_name(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::wireGuardUserspace:
      return kEngineBackendToken;
    case AdapterKind::wireGuardGo:
      return kLegacyBackendToken;
    case AdapterKind::wireGuardNt:
      return kNtBackendName;
    case AdapterKind::vlessReality:
      return kVlessBackendName;
  }
  // Reached only by a value outside the listed kinds; the name is then empty.
  return {};
}

std::optional<std::string> transport_label(std::optional<AdapterKind> session_kind) {
  if (!session_kind) return std::nullopt;
  return std::string(*session_kind == AdapterKind::vlessReality ? "vless" : "wireguard");
}

}  // namespace ovrim::connection

#pragma once
// Which back ends a connect may try at all, and the names a back-end kind goes by in the journal
// and in the status reply.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "connection/config/adapter_kind.hpp"

namespace ovrim::connection {

// The WireGuard kinds this service supports, in their fixed order.
inline constexpr std::array<AdapterKind, 3> kSupportedWireGuardKinds{
    AdapterKind::wireGuardNt, AdapterKind::wireGuardUserspace, AdapterKind::wireGuardGo};

inline constexpr std::string_view kNtBackendName = "wireguard-nt";
inline constexpr std::string_view kVlessBackendName = "vless-reality";

// "auto": the supported kinds without vlessReality, then vlessReality when VLESS is usable;
// "wireguard": the supported kinds without vlessReality; "vless": vlessReality alone when usable,
// else "vlessUnavailable"; any other text (letter case counts) "invalidConfiguration".
common::Result<std::vector<AdapterKind>> plan_attempts(std::string_view protocol_mode,
                                                       const std::vector<AdapterKind>& supported,
                                                       bool vless_usable);

// The back-end name an attempt of `kind` carries in its journal records.
std::string_view backend_name(AdapterKind kind);

// "vless" for a session of the VLESS kind, "wireguard" for any other; nothing without a session.
std::optional<std::string> transport_label(std::optional<AdapterKind> session_kind);

}  // namespace ovrim::connection

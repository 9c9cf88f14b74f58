#pragma once
// One connection attempt's inputs: its back-end kind, the WireGuard profile (present for every
// kind) and the one value that depends on the kind.

#include <optional>
#include <string>
#include <string_view>

#include "common/wipe.hpp"
#include "connection/config/adapter_kind.hpp"
#include "pipe/records.hpp"

namespace ovrim::connection {

inline constexpr std::string_view kInvalidConfiguration = "invalidConfiguration";
inline constexpr std::string_view kRoutingFailed = "routingFailed";

struct AttemptConfig {
  AdapterKind kind = AdapterKind::wireGuardUserspace;
  pipe::Profile profile;
  // wireGuardUserspace and wireGuardGo: the device's private key, Base64 text exactly as received.
  common::SecretString private_key;
  // wireGuardNt: the interface name of the WireGuard NT adapter.
  std::string nt_adapter_name;
  // vlessReality: the VLESS lease.
  std::optional<pipe::VlessProfile> vless;

  static AttemptConfig wireguard(AdapterKind kind, pipe::Profile profile,
                                 common::SecretString private_key);
  static AttemptConfig nt(pipe::Profile profile, std::string adapter_name);
  static AttemptConfig vless_reality(pipe::Profile profile, pipe::VlessProfile vless);
};

}  // namespace ovrim::connection

/*
 * Builds an attempt for each back-end family, filling the profile and the one kind-specific value
 * and leaving the other fields at their defaults.
 */
#include "connection/config/attempt_config.hpp"

#include <utility>

namespace ovrim::connection {

// The kind is stored as given, so the caller must pass one of the two kinds that use the private
// key.
AttemptConfig AttemptConfig::wireguard(AdapterKind kind, pipe::Profile profile,
                                       common::SecretString private_key) {
  AttemptConfig a;
  a.kind = kind;
  a.profile = std::move(profile);
  a.private_key = std::move(private_key);
  return a;
}

AttemptConfig AttemptConfig::nt(pipe::Profile profile, std::string adapter_name) {
  AttemptConfig a;
  a.kind = AdapterKind::wireGuardNt;
  a.profile = std::move(profile);
  a.nt_adapter_name = std::move(adapter_name);
  return a;
}

AttemptConfig AttemptConfig::vless_reality(pipe::Profile profile, pipe::VlessProfile vless) {
  AttemptConfig a;
  a.kind = AdapterKind::vlessReality;
  a.profile = std::move(profile);
  a.vless = std::move(vless);
  return a;
}

}  // namespace ovrim::connection

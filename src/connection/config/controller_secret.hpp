#pragma once
// The routing core's controller secret, made fresh for every core start, and the DNS probe names
// derived from it.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/wipe.hpp"

namespace ovrim::connection {

inline constexpr std::size_t kControllerSecretBytes = 32;
inline constexpr std::size_t kControllerSecretLength = 43;

// 32 bytes of the system's random source in URL-safe Base64 without padding (43 characters of
// A-Z, a-z, 0-9, "-" and "_").
common::SecretString make_controller_secret();

// The labels hashed in front of the secret; the closing zero byte is part of each.
inline constexpr std::string_view kIpv4ProbeLabel{"ovrim-v4-tcp-probe-v1\0", 22};
inline constexpr std::string_view kIpv6ProbeLabel{"ovrim-v6-probe-v1\0", 18};

// SHA-256 over the label immediately followed by the secret; the first 6 digest bytes as 12
// lower-case hexadecimal digits.
std::string probe_digest(std::string_view label, std::string_view secret);

inline constexpr std::string_view kCoreProbeLabel{"ovrim-core-probe-v1\0", 20};
// The core probe name holds the first 20 bytes of SHA-256 over kCoreProbeLabel and the secret.
inline constexpr std::size_t kCoreProbeDigestBytes = 20;

struct ProbeNames {
  std::string core;  // "plorn-" + 40 hexadecimal digest digits + ".invalid"
  std::string v4a;   // "v4a-" + IPv4 digest + ".invalid"
  std::string v4b;
  std::string v6a;  // "v6a-" + IPv6 digest + ".invalid"
  std::string v6b;
};

std::string core_probe_name(std::string_view secret);
ProbeNames probe_names(std::string_view secret);

}  // namespace ovrim::connection

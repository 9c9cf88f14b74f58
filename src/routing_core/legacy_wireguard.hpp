#pragma once
// Selection of the WireGuard back end and the legacy path: the configuration's private key
// `ovrim_wireguard_backend` picks the engine's own endpoint or the legacy user-space device
// (absent: legacy). On the legacy path the single WireGuard endpoint is checked strictly, the
// device is started over an adapter of its own before the engine exists, and the endpoint is
// replaced by a direct outbound with the same tag bound to that adapter.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_text.hpp"
#include "common/json.hpp"
#include "common/wipe.hpp"
#include "engine/core/error.hpp"
#include "engine/core/handshake_timestamp.hpp"
#include "engine/core/ip_prefix.hpp"

namespace ovrim::routing_core {

inline constexpr std::string_view kBackendKey = "ovrim_wireguard_backend";
inline constexpr std::string_view kInvalidConfiguration = "invalidConfiguration";
inline constexpr std::string_view kUnsupportedBackend = "unsupportedBackend";
inline constexpr std::string_view kLegacyTunnelType = "OvrimVPN";
inline constexpr std::size_t kMaxEndpointTagBytes = 64;
inline constexpr std::size_t kMaxBindInterfaceBytes = 256;
inline constexpr std::uint32_t kMinLegacyMtu = 1280;

// The error of a configuration the legacy path refuses: kInvalidConfiguration.
inline engine::Error invalid_configuration() {
  return engine::Error::message(std::string(kInvalidConfiguration));
}
inline constexpr std::uint32_t kMaxLegacyMtu = 1420;

struct AlternativePeer {
  std::string address;
  std::uint32_t port = 0;
  common::SecretString public_key;
  std::vector<std::string> allowed_ips;
  std::uint32_t persistent_keepalive_interval = 0;
};

// The accepted WireGuard endpoint (`alternativeConfig`).
struct AlternativeConfig {
  std::string tag;
  bool system = false;
  std::uint32_t mtu = 0;
  std::vector<std::string> address;
  common::SecretString private_key;
  std::uint32_t listen_port = 0;
  std::string bind_interface;
  std::vector<AlternativePeer> peers;
};

// Strict decoding: a key outside the schema, at the endpoint's level or in its peer, or a value of
// the wrong type refuses the endpoint.
engine::Outcome<AlternativeConfig> decode_alternative(const common::json::Value& endpoint);
engine::Status validate(const AlternativeConfig& config);

// "OvrimVPN " and the low 48 bits of the Unix time in nanoseconds as 12 lower-case hex digits.
std::string legacy_adapter_name(std::int64_t unix_nanoseconds);

// The device configuration as a WireGuard configuration-protocol "set" text; keys as decoded
// from the validated endpoint.
common::SecretString uapi_set_text(const AlternativeConfig& config);

// A started legacy back end (`alternativeSession`).
struct AlternativeSession {
  std::string name;
  std::function<void()> close;
};

// What the legacy device is given to start: its adapter, its addresses and interface settings,
// the uplink to bind to, the peer and the device configuration.
struct LegacyDeviceRequest {
  std::string adapter_name;
  std::string tunnel_type;
  std::uint32_t mtu = 0;
  std::vector<engine::IpPrefix> addresses;  // in the order of "address"
  std::string bind_interface;
  common::IpAddress peer;
  common::SecretString configuration;  // the "set" text, private key included
  std::shared_ptr<engine::HandshakeTimestampSource> handshake_clock;
};

// The legacy user-space WireGuard device over its own adapter. A start that fails removes what
// it created before it returns; the session's close stops the device and removes the adapter.
class LegacyDevice {
 public:
  virtual ~LegacyDevice() = default;
  virtual engine::Outcome<AlternativeSession> start(LegacyDeviceRequest request) = 0;
};

// The device of a build that has none: every start fails, so the legacy path never reports a
// tunnel that does not exist.
class UnavailableLegacyDevice final : public LegacyDevice {
 public:
  engine::Outcome<AlternativeSession> start(LegacyDeviceRequest request) override;
};

// Everything the legacy start needs besides the endpoint.
struct LegacyStart {
  LegacyDevice& device;
  std::shared_ptr<engine::HandshakeTimestampSource> handshake_clock;
  std::function<std::int64_t()> unix_nanoseconds;  // names the adapter
};

// `startAlternative`: builds the request and starts the device. A failure is the device's error.
engine::Outcome<AlternativeSession> start_alternative(const AlternativeConfig& config,
                                                      const LegacyStart& start);

// The configuration for the engine and the operation that stops what the selection started.
struct SelectedConfiguration {
  common::SecretBytes text;
  std::function<void()> close;
};

struct Selection {
  common::SecretBytes text;
  std::string token;
};

// `selectWireGuard`: the text without the back-end key, and the token it named (else the default).
engine::Outcome<Selection> select_wireguard(std::string_view text, std::string_view default_token);

// `rewriteAlternative`: without a WireGuard endpoint the text unchanged and nothing started.
engine::Outcome<SelectedConfiguration> rewrite_alternative(common::SecretBytes text,
                                                           const LegacyStart& start);

// `alternativeWireGuard`: selection, then the rewrite on the legacy path. Failures of the start
// are wrapped as a back-end start error ("adapterUnavailable"), with the cause's number.
engine::Outcome<SelectedConfiguration> alternative_wireguard(std::string_view text,
                                                             const LegacyStart& start);

}  // namespace ovrim::routing_core

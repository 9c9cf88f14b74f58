#pragma once
// The device's identity at the backend and the connection it is issued: registration with the
// device's X25519 key, the connection asked for (and asked again while the backend says
// "pending"), the reply's profile and VLESS lease checked before anything of them is stored, the
// renewal and revocation requests, and the connection material kept in the vault for when the
// backend cannot be reached.
//
// Backend calls block their thread; they run on the host's blocking workers. The vault lock is
// taken only for short sections and never across a request or a wait.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "common/wipe.hpp"
#include "host/backend/provisioning_replies.hpp"
#include "host/core/host.hpp"
#include "host/core/host_creation.hpp"
#include "pipe/records.hpp"

namespace ovrim::host {

inline constexpr std::string_view kDeviceName = "Windows PC";
inline constexpr std::string_view kDevicePlatform = "windows";
// Connection replies evaluated before a device that stays "pending" is given up.
inline constexpr int kMaxPendingReplies = 20;
inline constexpr std::chrono::seconds kPendingPause{1};
// The latest handshake clock a profile may carry (2100-01-01 00:00 UTC).
inline constexpr std::uint64_t kMaxBackendClock = 4102444800;

// What a tunnel is started with; the caller owns it.
struct ProvisionedConnection {
  pipe::Profile profile;
  std::optional<pipe::VlessProfile> lease;
  common::SecretString private_key;  // standard Base64 text, as stored
};

// The X25519 public key of a stored private key text, as padded standard Base64. The stored
// bytes are the raw random bytes; clamping happens only inside the computation. Failure:
// "invalidConfiguration" (not 32 bytes, or all zero).
common::Result<std::string> device_public_key(std::string_view private_key);

// The registration body, members in ascending key order.
std::string registration_body(const common::Uuid& device_id, std::string_view public_key);
// {"deviceID": id} for the connection, renewal and revocation requests.
std::string device_body(const common::Uuid& device_id);

// The handshake clock a returned profile carries: the backend's clock when it lies in 1 to
// 4102444800, else none.
std::optional<std::uint64_t> handshake_clock(std::uint64_t backend_clock);

// Registers the device (creating its identity on the account's first run), obtains its
// connection and stores the accepted profile and lease. Cancellable at every wait by dropping it.
asio::awaitable<common::Result<ProvisionedConnection>> provision_connection(Host& host);

// One renewal ask: "/client/connection" while the backend is believed to hold a connection
// (`connection_known`, cleared on a 404), else "/client/renew". Gives the reply.
asio::awaitable<common::Result<common::json::Value>> renew_connection(Host& host,
                                                                      bool& connection_known,
                                                                      const common::Uuid& device);

// Revokes a device of the account; true when it was this machine's identity, which is then
// removed from the vault.
asio::awaitable<common::Result<bool>> revoke_device(Host& host, const common::Uuid& device);

// The signed-in account's stored material, for when the backend cannot be reached. A stored
// profile whose lease has ended at the host's clock is no material ("unavailable"), so the
// caller asks the backend for a fresh one instead of sending the service an expired profile.
// Failures: "signInRequired" (no session), "unavailable" (nothing usable stored),
// "invalidConfiguration" (the stored profile fails the checks).
common::Result<ProvisionedConnection> cached_connection(account::BackendContext& context,
                                                        std::uint64_t now);

}  // namespace ovrim::host

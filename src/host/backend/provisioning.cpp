/*
 * Gives a device its identity, registers it with the backend and obtains the connection profile
 * and optional VLESS lease that go with it. A provisioning run copies the identity out of the
 * vault, registers, asks for the connection, polls while it is pending, checks the ready reply and
 * only then stores it, so a failed run leaves earlier material in place. The vault is shared and
 * is touched only under its lock, which is never held across a co_await; the account and identity
 * are therefore checked again before storing. Revocation removes the local identity, and the
 * cached path rebuilds a connection from the vault without a request.
 */
#include "host/backend/provisioning.hpp"

#include <array>
#include <string>
#include <utility>

#include "account/api_errors.hpp"
#include "account/api_request.hpp"
#include "common/base64.hpp"
#include "common/random.hpp"
#include "connection/config/profile_checks.hpp"
#include "engine/wireguard/crypto.hpp"
#include "host/core/host_codes.hpp"

namespace ovrim::host {
namespace {

namespace json = common::json;
using account::ApiAbsent;
using account::ApiOutcome;
using account::ApiValue;

constexpr std::string_view kSignInRequired = "signInRequired";

// The identity a run works with, copied out of the vault.
struct RunIdentity {
  // The account the run began with. Replies and the final store are checked against it, not
  // against whoever is signed in by then.
  std::uint64_t user_id = 0;
  common::Uuid id;
  common::SecretString private_key;
};

// The key is 32 random bytes kept as base64 text, without clamping; device_public_key clamps its
// own copy when it needs the scalar.
common::SecretString new_private_key() {
  std::array<std::uint8_t, 32> raw{};
  common::fill_random(raw);
  auto text = common::base64_encode_secret(raw);
  // The raw bytes would otherwise stay readable on the stack after the return.
  common::secure_wipe(raw.data(), raw.size());
  return common::SecretString(std::string_view(text.data(), text.size()));
}

// Under the vault lock: the session's identity, created and saved on the account's first run.
common::Result<RunIdentity> take_identity(account::BackendContext& backend) {
  std::lock_guard lock(backend.vault_lock);
  Vault& vault = backend.vault;
  if (!vault.session) return common::make_error(kSignInRequired, "no session");
  const std::uint64_t user_id = vault.session->user_id;
  auto found = vault.identities.find(user_id);
  if (found == vault.identities.end()) {
    Identity identity;
    identity.id = common::new_uuid_v4();
    identity.private_key = new_private_key();
    found = vault.identities.emplace(user_id, std::move(identity)).first;
    vault.dirty = true;
    // Saved before the id is sent anywhere. If registration came first and the process then ended,
    // the backend would know a device whose private key is lost.
    if (auto saved = save_vault(backend.folder(), vault); !saved) return std::move(saved).error();
  }
  // A copy, so that the requests that follow run without the vault lock.
  return RunIdentity{user_id, found->second.id, found->second.private_key};
}

// Under the vault lock: the accepted profile and lease stored in the identity the run started
// with, while the same account is signed in and that identity is still there.
common::Status store_connection(account::BackendContext& backend, const RunIdentity& run,
                                const pipe::Profile& profile,
                                const std::optional<pipe::VlessProfile>& lease) {
  std::lock_guard lock(backend.vault_lock);
  Vault& vault = backend.vault;
  // The user may have signed out or changed account during the requests and pauses since
  // take_identity.
  if (!vault.session || vault.session->user_id != run.user_id) {
    return common::make_error(kSignInRequired, "the session changed");
  }
  auto found = vault.identities.find(run.user_id);
  // The same account can hold a different identity by now, if the old one was revoked and a new
  // one made. A profile issued for the old id must not be joined to the new key.
  if (found == vault.identities.end() || found->second.id != run.id) {
    return common::make_error(kSignInRequired, "the identity is gone");
  }
  found->second.profile = profile;
  // Assigned even when empty: a ready reply without a usable lease clears the one stored earlier.
  found->second.vless = lease;
  vault.dirty = true;
  return save_vault(backend.folder(), vault);
}

// Runs the blocking request through run_blocking so the coroutine's thread stays free. The path is
// captured as a view, so it must outlive the call, as the string literals passed here do. With
// absent_on_404 a 404 comes back as ApiAbsent; callers passing false take the ApiValue directly.
asio::awaitable<common::Result<ApiOutcome>> backend_call(Host& host, std::string_view path,
                                                         std::string body, bool absent_on_404) {
  auto call = [&backend = host.backend(), path, body = std::move(body), absent_on_404] {
    return account::api_request(backend, "POST", path, body, absent_on_404);
  };
  co_return co_await run_blocking(host, std::move(call));
}

const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  // Static, so the returned reference stays valid when the key is missing.
  static const json::Value null;
  const json::Value* v = object.find(key);
  return v != nullptr ? *v : null;
}

// The ready reply's profile and lease, checked.
common::Result<ProvisionedConnection> read_ready(const json::Value& reply, const RunIdentity& run,
                                                 std::uint64_t now) {
  const json::Value* member = reply.find("profile");
  if (member == nullptr) return common::make_error(kInvalidResponse, "no profile");
  auto profile = deserialize_profile(*member);
  if (!profile) return std::move(profile).error();
  if (auto s = validate_issued_profile(*profile); !s) return std::move(s).error();
  if (profile->device_id != run.id) return common::make_error(kInvalidResponse, "other device");
  // A lease ending exactly now is already over.
  if (now >= profile->lease_expires_at) return common::make_error(kInvalidResponse, "expired");
  // The device and the profile must state the same expiry to the second: a profile ending at
  // 1800086401 beside a device ending at 1800086400 is refused, and so is a device without the
  // member.
  const json::Value* lease_time = member_or_null(reply, "device").find("leaseExpiresAt");
  if (lease_time == nullptr || !lease_time->is_unsigned() ||
      lease_time->as_unsigned() != profile->lease_expires_at) {
    return common::make_error(kInvalidResponse, "lease time");
  }
  // A malformed lease refuses the whole reply, while one that has merely run out comes back as
  // none and the profile is still accepted.
  auto lease = read_vless_lease(reply, now);
  if (!lease) return std::move(lease).error();
  return ProvisionedConnection{std::move(profile).value(), std::move(lease).value(),
                               run.private_key};
}

}  // namespace

// Derives the X25519 public key from the stored text. The result depends on the private key alone,
// so each run registers the same key for the same id. Text that does not decode to 32 bytes is an
// error.
common::Result<std::string> device_public_key(std::string_view private_key) {
  auto raw = connection::decode_key32(private_key);
  if (!raw) return std::move(raw).error();
  engine::wireguard::PrivateKey scalar;
  std::copy(raw->begin(), raw->end(), scalar.data());
  // X25519 fixes certain bits of the scalar before multiplying; only this local copy is changed.
  engine::wireguard::clamp_private_key(scalar);
  const auto point = engine::wireguard::public_key_of(scalar);
  return common::base64_encode(point);
}

// Only the public half of the key pair is sent; the private key never enters a request body.
std::string registration_body(const common::Uuid& device_id, std::string_view public_key) {
  std::string out;
  json::BasicWriter<std::string> w(out);
  w.begin_object()
      .key("appVersion")
      .string(kAppVersion)
      .key("deviceID")
      .string(common::format_uuid(device_id))
      .key("name")
      .string(kDeviceName)
      .key("platform")
      .string(kDevicePlatform)
      .key("publicKey")
      .string(public_key)
      .end_object();
  return out;
}

std::string device_body(const common::Uuid& device_id) {
  std::string out;
  json::BasicWriter<std::string> w(out);
  w.begin_object().key("deviceID").string(common::format_uuid(device_id)).end_object();
  return out;
}

// Accepts 1 up to and including kMaxBackendClock. Zero or a larger value gives no seed instead of
// a wrong one.
std::optional<std::uint64_t> handshake_clock(std::uint64_t backend_clock) {
  if (backend_clock >= 1 && backend_clock <= kMaxBackendClock) return backend_clock;
  return std::nullopt;
}

// Repeated runs are expected: each registers again with the stored id and key, then asks for the
// connection. All failures are returned as error codes, and nothing about the connection is stored
// before the reply has passed its checks.
asio::awaitable<common::Result<ProvisionedConnection>> provision_connection(Host& host) {
  auto take = [&backend = host.backend()] { return take_identity(backend); };
  auto identity = co_await run_blocking(host, std::move(take));
  if (!identity) co_return std::move(identity).error();
  const RunIdentity run = std::move(identity).value();

  auto public_key = device_public_key(run.private_key.view());
  if (!public_key) co_return std::move(public_key).error();

  auto registered =
      co_await backend_call(host, "/client/device", registration_body(run.id, *public_key), false);
  if (!registered) co_return std::move(registered).error();
  json::Value current = std::move(std::get<ApiValue>(*registered).body);
  // Checked before asking for a connection, so a device the backend reports as revoked ends the
  // run here.
  if (auto s = check_reply_device(current, run.user_id, run.id); !s) co_return std::move(s).error();
  bool connection_known = true;

  auto asked = co_await backend_call(host, "/client/connection", device_body(run.id), true);
  if (!asked) co_return std::move(asked).error();
  // On a 404 the registration reply stays in current and becomes the first one the loop evaluates.
  // Clearing the flag sends the next step straight to renewal.
  if (std::holds_alternative<ApiAbsent>(*asked)) {
    connection_known = false;
  } else {
    current = std::move(std::get<ApiValue>(*asked).body);
  }

  // Counts the pending replies evaluated. With a limit of 20, each of 20 pending replies is
  // followed by a pause and another ask, and the answer to the last ask is dropped unread. Three
  // pending replies and then a ready one make five requests, registration included.
  for (int evaluated = 0;; ++evaluated) {
    if (evaluated == kMaxPendingReplies) {
      co_return common::make_error("node_unavailable", "still pending");
    }
    // Repeated for every reply, since the device can be revoked while the run is polling.
    if (auto s = check_reply_device(current, run.user_id, run.id); !s)
      co_return std::move(s).error();
    const json::Value* state = current.find("state");
    // A missing or non-text state becomes an empty word and is refused below. The view points into
    // current, so it must not be used once current is replaced.
    const std::string_view word =
        state != nullptr && state->is_string() ? state->as_string() : std::string_view();
    if (word == "ready") break;
    if (word != "pending") co_return common::make_error(kInvalidResponse, "state");
    co_await host.hooks().sleep(kPendingPause);
    auto renewed = co_await renew_connection(host, connection_known, run.id);
    if (!renewed) co_return std::move(renewed).error();
    current = std::move(renewed).value();
  }

  // The clock is read after the polling, so the pauses count against the lease.
  auto ready = read_ready(current, run, common::unix_now(host.clock()));
  if (!ready) co_return std::move(ready).error();

  // The references into this coroutine's frame hold because the frame stays alive until the
  // awaited store is done.
  auto store = [&backend = host.backend(), &run, &ready] {
    return store_connection(backend, run, ready->profile, ready->lease);
  };
  auto stored = co_await run_blocking(host, std::move(store));
  if (!stored) co_return std::move(stored).error();

  // Set after the store on purpose: the vault keeps the seed the backend sent, while the caller
  // gets the latest backend clock, or no seed if none is known.
  ready->profile.handshake_seed = handshake_clock(host.backend().backend_clock.load());
  co_return std::move(ready).value();
}

// Asks for the connection while one is believed to exist. A 404 clears the caller's flag and falls
// through to renewal in the same call, without a pause; later calls in that run then go directly
// to renewal.
asio::awaitable<common::Result<json::Value>> renew_connection(Host& host, bool& connection_known,
                                                              const common::Uuid& device) {
  if (connection_known) {
    auto asked = co_await backend_call(host, "/client/connection", device_body(device), true);
    if (!asked) co_return std::move(asked).error();
    if (auto* value = std::get_if<ApiValue>(&*asked)) co_return std::move(value->body);
    connection_known = false;
  }
  auto renewed = co_await backend_call(host, "/client/renew", device_body(device), false);
  if (!renewed) co_return std::move(renewed).error();
  co_return std::move(std::get<ApiValue>(*renewed).body);
}

// Yields true if the revoked device was this host's own identity and false if it was another
// device of the account. The id is held by reference, so it must live until the coroutine
// finishes.
asio::awaitable<common::Result<bool>> revoke_device(Host& host, const common::Uuid& device) {
  auto answered = co_await backend_call(host, "/client/revoke", device_body(device), false);
  if (!answered) co_return std::move(answered).error();
  const ApiValue& reply = std::get<ApiValue>(*answered);
  // Uses the account that came with the answer, not the current session, so a change of account
  // meanwhile cannot remove the wrong identity.
  if (auto s = account::check_response_subject(reply.body, reply.user_id, device); !s) {
    co_return std::move(s).error();
  }
  // A successful answer is not enough: unless it says "revoked", the local identity is kept.
  const json::Value* status = reply.body.find("status");
  if (status == nullptr || !status->is_string() || status->as_string() != "revoked") {
    co_return common::make_error(kInvalidResponse, "status");
  }
  auto remove = [&backend = host.backend(), user_id = reply.user_id,
                 &device]() -> common::Result<bool> {
    std::lock_guard lock(backend.vault_lock);
    auto found = backend.vault.identities.find(user_id);
    if (found == backend.vault.identities.end() || found->second.id != device) return false;
    // The private key, profile and lease go with the entry, so the next provisioning run starts
    // with a new id and key.
    backend.vault.identities.erase(found);
    backend.vault.dirty = true;
    if (auto saved = save_vault(backend.folder(), backend.vault); !saved) {
      return std::move(saved).error();
    }
    return true;
  };
  co_return co_await run_blocking(host, std::move(remove));
}

// Needs a session but sends no request. The vault is only read: the seed and any dropped lease
// change the returned copies.
common::Result<ProvisionedConnection> cached_connection(account::BackendContext& context,
                                                        std::uint64_t now) {
  std::lock_guard lock(context.vault_lock);
  const Vault& vault = context.vault;
  if (!vault.session) return common::make_error(kSignInRequired, "no session");
  auto found = vault.identities.find(vault.session->user_id);
  if (found == vault.identities.end() || !found->second.profile) {
    return common::make_error("unavailable", "nothing stored");
  }
  const Identity& identity = found->second;
  pipe::Profile profile = *identity.profile;
  if (now >= profile.lease_expires_at) return common::make_error("unavailable", "lease ended");
  // Replaces the stored seed, which may be old, before validation, so the profile is checked in
  // the form the caller receives.
  profile.handshake_seed = handshake_clock(context.backend_clock.load());
  if (auto s = validate_issued_profile(profile); !s) return std::move(s).error();
  std::optional<pipe::VlessProfile> lease = identity.vless;
  // An invalid or ended lease costs only the lease; the profile is still returned without it.
  if (lease && (!connection::validate_vless_profile(*lease) || now >= lease->lease_expires_at)) {
    lease.reset();
  }
  return ProvisionedConnection{std::move(profile), std::move(lease), identity.private_key};
}

}  // namespace ovrim::host

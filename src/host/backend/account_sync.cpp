/*
 * Copies the account's access and device list from the backend into the host state and redeems a
 * stored promo code. Requests go through backend_call, which runs them as blocking work, and the
 * state is then written under state_mutex, which is released before each co_await. The reads
 * compare generations after the reply, so an overtaken result does not reach the state.
 * fetch_account ends in fetch_devices, and both take the tunnel down through wait_disconnected
 * when the reply calls for it.
 */
#include "host/backend/account_sync.hpp"

#include <optional>
#include <string>
#include <utility>

#include "account/api_errors.hpp"
#include "account/api_request.hpp"

namespace ovrim::host {
namespace {

namespace json = common::json;

// The lambda owns the body, but method and path stay views, so they must outlive the blocking
// call; the callers here pass literals.
asio::awaitable<common::Result<account::ApiValue>> backend_call(Host& host, std::string_view method,
                                                                std::string_view path,
                                                                std::optional<std::string> body) {
  auto call = [&backend = host.backend(), method, path,
               body = std::move(body)]() -> common::Result<account::ApiValue> {
    std::optional<std::string_view> text;
    // A view into the lambda's own string, which lives as long as the call.
    if (body) text = *body;
    auto outcome = account::api_request(backend, method, path, text, false);
    if (!outcome) return std::move(outcome).error();
    return std::get<account::ApiValue>(std::move(outcome).value());
  };
  co_return co_await run_blocking(host, std::move(call));
}

// A missing member and one that is null give the same result, so callers need no separate case for
// absence.
json::Value member_copy(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr ? *v : json::Value();
}

json::Member member(std::string_view key, json::Value value) {
  return json::Member{common::WipingString(key.data(), key.size()), std::move(value)};
}

// Phases that belong to another flow; an account read must not derive over them.
bool phase_is_kept(HostPhase phase) {
  return phase == HostPhase::kSigningIn || phase == HostPhase::kUpdating ||
         phase == HostPhase::kRestarting;
}

}  // namespace

asio::awaitable<common::Status> fetch_account(Host& host, std::uint64_t generation) {
  auto reply = co_await backend_call(host, "GET", "/client/account", std::nullopt);
  if (!reply) co_return std::move(reply).error();
  if (auto s = account::check_account_subject(reply->body, reply->user_id); !s) co_return s;
  // Checked before the first write, so a dropped result leaves even the time of the last check
  // alone.
  if (host.generation.load() != generation) co_return common::make_error("cancelled");

  // Decided under the lock but acted on after it, because taking the tunnel down suspends the
  // coroutine.
  bool bring_down = false;
  {
    std::lock_guard lock(host.state_mutex);
    HostState& state = host.state;
    for (std::string_view key : {"access", "grantExpiresAt", "deviceLimit"}) {
      // A member missing from the reply overwrites the old value with null, and access without a
      // text then counts as not active.
      set_state(state.object, key, member_copy(reply->body, key));
    }
    state.last_account_check = common::unix_now(host.clock());
    // Only an account without active access takes the tunnel down: an armed kill switch alone
    // is no reason to.
    const bool active =
        state_text(state.object, "access") == std::optional<std::string_view>("active");
    bring_down =
        !active && (state.service_session_active || state_flag(state.object, "protectionActive"));
  }
  if (bring_down) {
    auto down = co_await wait_disconnected(host);
    if (!down) co_return down;
  }
  {
    std::lock_guard lock(host.state_mutex);
    HostState& state = host.state;
    if (!phase_is_kept(state.phase)) {
      // The phase is read afresh, since it may have changed while the tunnel went down. An attempt
      // in progress survives the derivation: kConnecting that derives to kDisconnected is put
      // back, while kConnected that derives to kDisconnected stays disconnected.
      const HostPhase before = state.phase;
      derive_phase(state);
      if (state.phase == HostPhase::kDisconnected &&
          (before == HostPhase::kConnecting || before == HostPhase::kDisconnecting)) {
        state.phase = before;
      }
    }
  }
  co_return co_await fetch_devices(host);
}

asio::awaitable<common::Status> fetch_devices(Host& host) {
  const std::uint64_t generation = host.generation.load();
  auto reply = co_await backend_call(host, "GET", "/client/devices", std::nullopt);
  if (!reply) co_return std::move(reply).error();
  // A reply of 100 devices is accepted and one of 101 is refused as a whole, leaving the previous
  // list in place.
  if (!reply->body.is_array() || reply->body.as_array().size() > kMaxDevicesReply) {
    co_return common::make_error("invalid_response", "devices");
  }
  json::Array entries;
  bool revoked_here = false;
  {
    std::lock_guard lock(host.backend().vault_lock);
    const auto& identities = host.backend().vault.identities;
    const auto identity = identities.find(reply->user_id);
    // Empty when the vault has no identity for this user, and then no entry is marked as current.
    const std::optional<common::Uuid> own =
        identity != identities.end() ? std::optional(identity->second.id) : std::nullopt;
    for (const json::Value& element : reply->body.as_array()) {
      auto id = account::check_response_subject(element, reply->user_id, std::nullopt);
      // One element of another account rejects the whole reply, before the state has been touched.
      if (!id) co_return std::move(id).error();
      const bool current = own && *own == *id;
      json::Value status = member_copy(element, "status");
      // Has to come before the status is moved into the entry below.
      if (current && status.is_string() && status.as_string() == "revoked") revoked_here = true;
      const std::string id_text = common::format_uuid(*id);
      json::Object entry;
      // Members are pushed in ascending key order; keep that order when adding one.
      entry.push_back(member("current", json::Value::make_bool(current)));
      entry.push_back(member("enforcement", member_copy(element, "enforcement")));
      entry.push_back(member("id", text_value(id_text)));
      entry.push_back(member("lastHandshakeAt", member_copy(element, "lastHandshakeAt")));
      entry.push_back(member("name", member_copy(element, "name")));
      entry.push_back(member("status", std::move(status)));
      entries.push_back(json::Value::make_object(std::move(entry)));
    }
  }
  if (host.generation.load() != generation) co_return common::make_error("cancelled");
  {
    std::lock_guard lock(host.state_mutex);
    set_state(host.state.object, "devices", json::Value::make_array(std::move(entries)));
  }
  if (!revoked_here) co_return common::Status{};
  {
    std::lock_guard lock(host.state_mutex);
    HostState& state = host.state;
    // The wish is held both in the running state and in the saved preferences, so both are
    // cleared.
    state.desired_connected = false;
    state.preferences.desired_connected = false;
    state.preferences.resume_after_update = false;
    if (auto saved = save_preferences(host.backend().folder(), state.preferences); !saved) {
      co_return saved;
    }
    set_state_text(state.object, "error", "device_revoked");
  }
  auto forget = [&backend = host.backend()] { return account::forget_cached_connection(backend); };
  auto forgotten = co_await run_blocking(host, std::move(forget));
  if (!forgotten) co_return forgotten;
  co_return co_await wait_disconnected(host);
}

asio::awaitable<common::Status> redeem_promo(Host& host) {
  std::string code;
  {
    std::lock_guard lock(host.state_mutex);
    // Copied so that the mutex is free during the request; the copy later tells whether the stored
    // code is still the one that was sent.
    code = host.state.preferences.pending_promo;
  }
  if (code.empty()) co_return common::Status{};
  std::string body;
  json::BasicWriter<std::string> w(body);
  w.begin_object().key("code").string(code).end_object();
  auto reply = co_await backend_call(host, "POST", "/client/promo/redeem", std::move(body));
  if (!reply) co_return std::move(reply).error();
  if (auto s = account::check_account_subject(reply->body, reply->user_id); !s) co_return s;
  std::lock_guard lock(host.state_mutex);
  // A code typed again while this one was being redeemed is kept for its own turn.
  if (host.state.preferences.pending_promo == code) host.state.preferences.pending_promo.clear();
  // Written while the lock is still held, so no other holder can change the preferences during the
  // save.
  co_return save_preferences(host.backend().folder(), host.state.preferences);
}

asio::awaitable<void> settle_account_after_sign_in(Host& host, std::uint64_t generation) {
  auto first = co_await fetch_account(host, generation);
  if (!first) {
    // Without a first account read the stored code is not offered at all.
    co_await apply_account_state(host, first.code());
    co_return;
  }
  bool has_code = false;
  {
    std::lock_guard lock(host.state_mutex);
    has_code = !host.state.preferences.pending_promo.empty();
  }
  if (!has_code) co_return;
  auto redeemed = co_await redeem_promo(host);
  if (!redeemed) {
    std::lock_guard lock(host.state_mutex);
    set_state_text(host.state.object, "error", redeemed.code());
  }
  // Runs after a refusal too, with the caller's generation, so a sign-in overtaken meanwhile does
  // not write its result.
  auto again = co_await fetch_account(host, generation);
  if (!again) co_await apply_account_state(host, again.code());
}

}  // namespace ovrim::host

#include "host/upkeep/account_upkeep.hpp"

#include <array>
#include <optional>

#include "account/api_errors.hpp"
#include "account/api_request.hpp"
#include "common/clock.hpp"
#include "connection/config/profile_checks.hpp"
#include "host/backend/account_sync.hpp"
#include "host/backend/connect_flow.hpp"
#include "host/backend/provisioning.hpp"
#include "host/backend/site_lists.hpp"
#include "host/core/host_codes.hpp"
#include "host/core/snapshot.hpp"
#include "host/upkeep/service_status.hpp"

namespace ovrim::host {
namespace {

namespace json = common::json;

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) {
  return now > since ? now - since : 0;
}

// A backend call on the blocking workers, abandoned when the round is cancelled.
template <class T, class Call>
asio::awaitable<common::Result<T>> cancellable(Host& host, std::uint64_t generation, Call call) {
  co_return co_await provision_or_cancel<T>(host, generation, OwnPlaces::kNone,
                                            run_blocking(host, std::move(call)));
}

struct Catalog {
  std::uint64_t revision = 0;
  std::vector<std::string> domains;
  std::vector<std::string> hosts;
};

std::optional<Catalog> read_catalog(const json::Value& reply) {
  const json::Value* revision = reply.find("revision");
  const json::Value* domains = reply.find("domains");
  const json::Value* hosts = reply.find("hosts");
  if (revision == nullptr || !revision->is_unsigned() || domains == nullptr || hosts == nullptr) {
    return std::nullopt;
  }
  auto domain_list = strings_from_json(*domains);
  auto host_list = strings_from_json(*hosts);
  if (!domain_list || !host_list) return std::nullopt;
  return Catalog{revision->as_unsigned(), std::move(domain_list).value(),
                 std::move(host_list).value()};
}

const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  static const json::Value null;
  const json::Value* v = object.find(key);
  return v != nullptr ? *v : null;
}

bool is_text(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

struct RenewalOwner {
  std::uint64_t user_id = 0;
  common::Uuid id;
};

// The renewed profile and lease, checked against the identity that was renewed; none when the
// backend has not got them ready yet.
using Renewal = std::optional<std::pair<pipe::Profile, std::optional<pipe::VlessProfile>>>;

common::Result<Renewal> read_renewal(const json::Value& reply, const RenewalOwner& owner,
                                     std::uint64_t now) {
  if (auto s = check_reply_device(reply, owner.user_id, owner.id); !s) return std::move(s).error();
  const json::Value& device = member_or_null(reply, "device");
  if (!is_text(reply.find("state"), "ready")) return Renewal();
  const json::Value* member = reply.find("profile");
  if (member == nullptr) return common::make_error(kInvalidResponse, "no profile");
  auto profile = deserialize_profile(*member);
  if (!profile) return std::move(profile).error();
  if (auto s = connection::validate_wireguard_profile(*profile); !s) return std::move(s).error();
  const json::Value* lease_time = device.find("leaseExpiresAt");
  if (profile->device_id != owner.id || lease_time == nullptr || !lease_time->is_unsigned() ||
      lease_time->as_unsigned() != profile->lease_expires_at) {
    return common::make_error(kInvalidResponse, "renewed profile");
  }
  auto lease = read_vless_lease(reply, now);
  if (!lease) return std::move(lease).error();
  return Renewal(std::in_place, std::move(profile).value(), std::move(lease).value());
}

// One renewal; a word when it failed, none when it succeeded or had nothing to do.
asio::awaitable<common::Status> renew_once(Host& host) {
  std::optional<RenewalOwner> owner;
  {
    account::BackendContext& backend = host.backend();
    std::lock_guard lock(backend.vault_lock);
    if (backend.vault.session) {
      const auto found = backend.vault.identities.find(backend.vault.session->user_id);
      // An identity that was never issued a connection (its registration has not got through
      // yet) has no lease to renew; asking would read as a lost device.
      if (found != backend.vault.identities.end() && found->second.profile) {
        owner = RenewalOwner{found->first, found->second.id};
      }
    }
  }
  if (!owner) co_return common::Status{};
  bool connection_known = true;
  auto reply = co_await renew_connection(host, connection_known, owner->id);
  if (!reply) co_return std::move(reply).error();
  auto renewed = read_renewal(*reply, *owner, now_of(host));
  if (!renewed) co_return std::move(renewed).error();
  if (!*renewed) co_return common::Status{};
  auto store = [&backend = host.backend(), &owner, &renewed]() -> common::Status {
    std::lock_guard lock(backend.vault_lock);
    auto found = backend.vault.identities.find(owner->user_id);
    if (found == backend.vault.identities.end() || found->second.id != owner->id) return {};
    found->second.profile = std::move((*renewed)->first);
    found->second.vless = std::move((*renewed)->second);
    backend.vault.dirty = true;
    return save_vault(backend.folder(), backend.vault);
  };
  co_return co_await run_blocking(host, std::move(store));
}

HostPhase phase_after_loss(std::string_view word, const HostState& state) {
  if (word == "signInRequired") return HostPhase::kSignedOut;
  if (word == "not_found" || word == "device_revoked") {
    return state_text(state.object, "username") ? HostPhase::kDisconnected : HostPhase::kSignedOut;
  }
  return HostPhase::kAccess;
}

}  // namespace

bool is_access_loss(std::string_view word) {
  constexpr std::array kWords{"forbidden", "suspended",      "not_found",
                              "expired",   "signInRequired", "device_revoked"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

bool is_sign_in_lost(std::string_view word) {
  return word == "unauthorized" || word == "signInRequired";
}

common::Result<std::vector<std::string>> strings_from_json(const json::Value& value) {
  if (!value.is_array()) return common::make_error(kInvalidResponse, "not an array");
  std::vector<std::string> out;
  out.reserve(value.as_array().size());
  for (const json::Value& item : value.as_array()) {
    if (!item.is_string()) return common::make_error(kInvalidResponse, "not a text");
    out.emplace_back(item.as_string());
  }
  return out;
}

asio::awaitable<void> refresh_site_catalog(Host& host, std::uint64_t generation) {
  {
    std::lock_guard lock(host.state_mutex);
    if (elapsed(now_of(host), host.state.maintenance.catalog_fetched_at) < kCatalogInterval) {
      co_return;
    }
  }
  auto ask = [&backend = host.backend()] {
    return account::api_request(backend, "GET", "/client/sites", std::nullopt, false);
  };
  auto answer = co_await cancellable<account::ApiOutcome>(host, generation, std::move(ask));
  if (!answer && answer.code() == kCancelled) co_return;
  {
    std::lock_guard lock(host.state_mutex);
    host.state.maintenance.catalog_fetched_at = now_of(host);
  }
  if (!answer) co_return;
  const auto* value = std::get_if<account::ApiValue>(&*answer);
  if (value == nullptr) co_return;
  auto catalog = read_catalog(value->body);
  if (!catalog) co_return;
  std::lock_guard lock(host.state_mutex);
  Preferences copy = host.state.preferences;
  auto applied =
      apply_site_catalog(copy.site_preferences, catalog->revision, std::move(catalog->domains),
                         std::move(catalog->hosts), now_of(host));
  if (applied && save_preferences(host.backend().folder(), copy)) {
    host.state.preferences = std::move(copy);
  }
}

asio::awaitable<void> sync_routing_policy(Host& host, bool status_ok) {
  pipe::Policy push;
  {
    std::lock_guard lock(host.state_mutex);
    const HostState& state = host.state;
    push.policy = host.hooks().effective_policy(state.preferences, now_of(host));
    if (!status_ok || state.phase != HostPhase::kConnected) co_return;
    if (!applied_policy_differs(state.object, push.policy)) co_return;
    const auto device = state_text(state.object, "deviceID");
    const auto id = device ? common::parse_uuid(*device) : std::nullopt;
    if (!id) co_return;
    push.device_id = *id;
  }
  push.routing_policy_version = kRoutingPolicyVersion;
  const pipe::Command command{std::move(push)};
  (void)co_await host.hooks().service->send(command);
}

asio::awaitable<bool> check_account(Host& host, std::uint64_t generation) {
  {
    std::lock_guard lock(host.state_mutex);
    const std::uint64_t checked = host.state.maintenance.account_checked_at;
    if (checked != 0 && elapsed(now_of(host), checked) < kAccountInterval) co_return false;
  }
  auto fetched = co_await provision_or_cancel<std::monostate>(
      host, generation, OwnPlaces::kNone,
      [](Host& h, std::uint64_t g) -> asio::awaitable<common::Result<std::monostate>> {
        auto s = co_await fetch_account(h, g);
        if (!s) co_return std::move(s).error();
        co_return std::monostate{};
      }(host, generation));
  if (!fetched && fetched.code() == kCancelled) co_return true;
  {
    std::lock_guard lock(host.state_mutex);
    host.state.maintenance.account_checked_at = now_of(host);
  }
  if (!fetched && fetched.code() != "unavailable") {
    co_await apply_account_state(host, fetched.code());
  }
  co_return true;
}

asio::awaitable<void> keep_connection(Host& host, std::uint64_t generation, bool status_ok) {
  bool reconnect_due = false;
  bool take_down = false;
  {
    std::lock_guard lock(host.state_mutex);
    const HostState& state = host.state;
    const auto access = state_text(state.object, "access");
    const bool protection = state_flag(state.object, "protectionActive");
    reconnect_due = status_ok && now_of(host) >= state.maintenance.reconnect_at &&
                    state.phase == HostPhase::kDisconnected && state.desired_connected &&
                    (access ? *access == "active" : protection);
    take_down = (state.service_session_active || protection) && access && *access != "active";
  }
  if (take_down) (void)co_await wait_disconnected(host);
  if (!reconnect_due) co_return;
  auto connected = co_await connect(host, {host.generation.load(), false, OwnPlaces::kNone});
  if (connected) co_return;
  if (!still_current(host, generation, OwnPlaces::kNone)) co_return;
  co_await apply_account_state(host, connected.code());
  std::lock_guard lock(host.state_mutex);
  HostState& state = host.state;
  if (!state.preferences.resume_after_update && !state.preferences.auto_connect &&
      !state_flag(state.object, "protectionActive")) {
    state.desired_connected = false;
  }
  arm_reconnect(state.maintenance, now_of(host));
}

asio::awaitable<void> renew_lease(Host& host, std::uint64_t generation) {
  auto renewed = co_await provision_or_cancel<std::monostate>(
      host, generation, OwnPlaces::kNone,
      [](Host& h) -> asio::awaitable<common::Result<std::monostate>> {
        auto s = co_await renew_once(h);
        if (!s) co_return std::move(s).error();
        co_return std::monostate{};
      }(host));
  if (!renewed && is_access_loss(renewed.code())) {
    co_await handle_access_lost(host, generation, renewed.code());
  }
}

asio::awaitable<void> handle_access_lost(Host& host, std::uint64_t generation,
                                         std::string_view word) {
  const std::string error(word);
  std::uint64_t expected = generation;
  if (!host.generation.compare_exchange_strong(expected, generation + 1)) co_return;
  host.notifier.notify_all();
  if (!is_sign_in_lost(error)) (void)co_await wait_disconnected(host);
  auto forget = [&backend = host.backend()] { return account::forget_cached_connection(backend); };
  (void)co_await run_blocking(host, std::move(forget));
  co_await apply_account_state(host, error);
  std::lock_guard lock(host.state_mutex);
  HostState& state = host.state;
  state.desired_connected = false;
  state.preferences.desired_connected = false;
  state.preferences.resume_after_update = false;
  (void)save_preferences(host.backend().folder(), state.preferences);
  set_state_text(state.object, "error", error);
  state.phase = phase_after_loss(error, state);
}

}  // namespace ovrim::host

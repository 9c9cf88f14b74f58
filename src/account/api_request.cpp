/*
 * Sends backend requests under the signed-in user's token and keeps the session in the vault
 * current. A request first obtains a token, then runs at most two exchanges, the second only after
 * a 401 has led to a token lookup with the old one marked as rejected. The refresh lock is taken
 * before the vault lock and held across the token exchange, while the vault lock covers only work
 * on the vault and its saving, not the network. Because the vault can change in between, the
 * session is compared again before new tokens are stored.
 */
#include "account/api_request.hpp"

#include <limits>
#include <string>

#include "account/backend_exchange.hpp"
#include "account/endpoints.hpp"
#include "account/http_date.hpp"
#include "account/tokens.hpp"

namespace ovrim::account {
namespace {

namespace journal = connection::journal;

bool refresh_needed(const host::Session& session, std::optional<std::string_view> rejected,
                    std::uint64_t now) {
  // The bound is inclusive: a token with exactly kRefreshMargin seconds left is already refreshed.
  if (session.expires_at <= now + kRefreshMargin) return true;
  // A stored token that differs from the rejected one was replaced meanwhile, so it is used
  // without another refresh.
  return rejected && *rejected == session.access_token.view();
}

// Under the vault lock: the stored access token when it needs no refresh (the session saved
// first), nothing when it does, "signInRequired" without a session.
common::Result<std::optional<AccessToken>> current_token(BackendContext& context,
                                                         std::optional<std::string_view> rejected) {
  if (!context.vault.session) return common::make_error(kSignInRequired, "no session");
  const host::Session& session = *context.vault.session;
  if (refresh_needed(session, rejected, common::unix_now(context.clock()))) {
    return std::optional<AccessToken>();
  }
  // The token is handed out only once the vault is saved, so a save that failed after a refresh is
  // attempted again on the next call.
  if (auto saved = host::save_vault(context.folder(), context.vault); !saved) {
    return std::move(saved).error();
  }
  return std::optional<AccessToken>(AccessToken{session.user_id, session.access_token});
}

void record_attempt(const BackendContext& context, std::string_view path, const Exchange& reply) {
  journal::ServiceEvent event =
      journal::new_service_event(journal::ServiceEventKind::apiResponse, context.clock());
  event.action = std::string(api_action(path));
  event.operationId = common::new_uuid_v4();
  event.durationMs = reply.duration_ms;
  if (reply.replied) {
    event.value = reply.status;
  } else {
    event.code = reply.failure == "timeout" ? "timeout" : "unknown";
  }
  context.record(std::move(event));
}

void note_backend_clock(BackendContext& context, const Exchange& reply) {
  const std::string* date = reply.header("Date");
  if (date == nullptr) return;
  // A date that does not parse leaves the previous clock value in place.
  if (auto seconds = parse_http_date(*date)) context.backend_clock.store(*seconds);
}

}  // namespace

std::string_view api_action(std::string_view path) {
  struct Entry {
    std::string_view path, action;
  };
  static constexpr Entry kActions[] = {
      {"/client/account", "getClientAccount"},
      {"/client/promo/redeem", "postClientPromoRedeem"},
      {"/client/device", "postClientDevice"},
      {"/client/renew", "postClientRenew"},
      {"/client/connection", "postClientConnection"},
      {"/client/devices", "getClientDevices"},
      {"/client/revoke", "postClientRevoke"},
  };
  for (const auto& e : kActions) {
    if (e.path == path) return e.action;
  }
  return "unknown";
}

common::Result<AccessToken> fresh_access_token(BackendContext& context,
                                               std::optional<std::string_view> rejected) {
  {
    std::lock_guard vault(context.vault_lock);
    auto token = current_token(context, rejected);
    if (!token) return std::move(token).error();
    if (*token) return std::move(**token);
  }
  // Callers that found the token stale queue here; the check is repeated under this lock because
  // the one ahead may have stored a new token.
  std::lock_guard refresh(context.refresh_lock);
  std::uint64_t user_id = 0;
  common::SecretString refresh_token;
  {
    std::lock_guard vault(context.vault_lock);
    auto token = current_token(context, rejected);
    if (!token) return std::move(token).error();
    if (*token) return std::move(**token);  // another caller refreshed meanwhile
    user_id = context.vault.session->user_id;
    // Copied, together with the user id, so that the vault lock can be released during the
    // exchange and the session recognised afterwards.
    refresh_token = context.vault.session->refresh_token;
  }
  auto tokens = exchange_code(context, {{"grant_type", "refresh_token"},
                                        {"client_id", kClientId},
                                        {"refresh_token", refresh_token.view()}});
  if (!tokens) return std::move(tokens).error();
  std::lock_guard vault(context.vault_lock);
  auto& session = context.vault.session;
  // A sign-out or another sign-in during the exchange wins: the new tokens are dropped instead of
  // bringing back the old session.
  if (!session || session->user_id != user_id || session->refresh_token != refresh_token) {
    return common::make_error(kSignInRequired, "session changed during the refresh");
  }
  session->access_token = tokens->access_token;
  session->refresh_token = tokens->refresh_token;
  // Turns a lifetime into an absolute time: at 1000 with 3600 seconds to live, 4600 is stored.
  session->expires_at = common::unix_now(context.clock()) + tokens->expires_in;
  context.vault.dirty = true;
  // If this fails the caller gets an error, but the new tokens stay in memory for the next call.
  if (auto saved = host::save_vault(context.folder(), context.vault); !saved) {
    return std::move(saved).error();
  }
  return AccessToken{user_id, session->access_token};
}

common::Result<ApiOutcome> api_request(BackendContext& context, std::string_view method,
                                       std::string_view path,
                                       std::optional<std::string_view> json_body,
                                       bool absent_on_404) {
  auto token = fresh_access_token(context, std::nullopt);
  if (!token) return std::move(token).error();
  const std::uint64_t user_id = token->user_id;
  const std::string url = std::string(kBackendBaseUrl).append(path);
  for (int attempt = 1;; ++attempt) {
    auto request = json_body ? make_request(method, url, "application/json", *json_body)
                             : make_request(method, url, {}, {});
    request.headers.push_back({"X-VPN-Error-Format", common::SecretString("1")});
    request.headers.push_back(bearer_header(token->token.view()));
    const Exchange reply = send_exchange(context, request);
    record_attempt(context, path, reply);
    if (!reply.replied) return common::make_error(kUnavailable, "no reply");
    if (reply.status >= 200 && reply.status <= 299) note_backend_clock(context, reply);
    // A second 401 is not retried; it goes on to the body and ends as an error word.
    if (reply.status == 401 && attempt == 1) {
      auto renewed = fresh_access_token(context, token->token.view());
      if (!renewed) return std::move(renewed).error();
      // The request was begun for one account and must not be repeated under another's token.
      if (renewed->user_id != user_id) {
        return common::make_error(kSignInRequired, "the session changed hands");
      }
      token = std::move(renewed);
      continue;
    }
    // Tested before the body is read, so an absent item needs no JSON body.
    if (reply.status == 404 && absent_on_404) return ApiOutcome(ApiAbsent{});
    auto body = read_api_response(reply);
    if (!body) {
      // A 502 with an HTML page counts as an outage, not as a malformed reply.
      if (reply.status >= 500 && reply.status <= 599) return common::make_error(kUnavailable);
      return std::move(body).error();
    }
    // Only 200 is success; a 201 with a JSON body is reported as an error below.
    if (reply.status == 200) {
      if (!reply.is_json()) return common::make_error(kInvalidResponse, "content type");
      return ApiOutcome(ApiValue{user_id, std::move(body).value()});
    }
    return common::make_error(api_error_word(*body, reply.status), "status");
  }
}

bool has_session(BackendContext& context) {
  std::lock_guard lock(context.vault_lock);
  return context.vault.session.has_value();
}

common::Status clear_session(BackendContext& context) {
  std::lock_guard lock(context.vault_lock);
  if (context.vault.session) {
    context.vault.session.reset();
    context.vault.dirty = true;
  }
  // The save is called even when there was no session to remove.
  return host::save_vault(context.folder(), context.vault);
}

bool drop_stored_connection(host::Vault& vault, std::uint64_t user_id) {
  // A lookup with find adds no entry for an unknown user.
  auto identity = vault.identities.find(user_id);
  if (identity == vault.identities.end() ||
      (!identity->second.profile && !identity->second.vless)) {
    return false;
  }
  identity->second.profile.reset();
  identity->second.vless.reset();
  return true;
}

common::Status forget_cached_connection(BackendContext& context) {
  std::lock_guard lock(context.vault_lock);
  // drop_stored_connection takes no lock itself, so it has to run inside this one.
  if (context.vault.session &&
      drop_stored_connection(context.vault, context.vault.session->user_id)) {
    context.vault.dirty = true;
  }
  return host::save_vault(context.folder(), context.vault);
}

}  // namespace ovrim::account

/*
 * Trades an authorization code for tokens, looks up the user and stores both as the vault's
 * session; it also removes that session and revokes its refresh token. Once the exchange has
 * succeeded, any later failure of the sign-in revokes the new refresh token, so no unused one is
 * left behind on purpose. The vault is shared and changed under its lock, while the requests here
 * are sent outside the locked blocks.
 */
#include "account/tokens.hpp"

#include <string>

#include "account/api_errors.hpp"
#include "account/api_request.hpp"
#include "account/backend_exchange.hpp"
#include "account/callback_url.hpp"
#include "account/endpoints.hpp"

namespace ovrim::account {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

std::string url_of(std::string_view path) { return std::string(kSignInBaseUrl).append(path); }

}  // namespace

// The pairs choose the grant, so this function knows nothing of the kind of exchange. Outages
// become kUnavailable, a refusal by the server becomes kSignInRequired, and a reply that cannot be
// used keeps the reader's error.
common::Result<Tokens> exchange_code(BackendContext& context, const FormPairs& pairs) {
  const common::WipingString body = serialize_form(pairs);
  auto request = make_request("POST", url_of(kTokenPath), kFormType, {body.data(), body.size()});
  const Exchange reply = send_exchange(context, request);
  if (!reply.replied) return common::make_error(kUnavailable, "no reply");
  auto value = read_api_response(reply);
  if (!value) {
    // A proxy's or a gateway's error page is an outage, as it is for the backend's requests.
    if (reply.status >= 500 && reply.status <= 599) {
      return common::make_error(kUnavailable, "server error");
    }
    return std::move(value).error();
  }
  // The body has been read by now, so a 400 or 401 with an unreadable body has already returned
  // the reader's error; only a readable one means that a new sign-in is needed.
  if (reply.status == 400 || reply.status == 401) return common::make_error(kSignInRequired);
  if (reply.status != 200) return common::make_error(kUnavailable, "status");
  if (!reply.is_json()) return invalid_response("content type");
  return read_tokens(*value);
}

common::Result<UserInfo> fetch_user(BackendContext& context, std::string_view access_token) {
  auto request = make_request("GET", url_of(kUserInfoPath), {}, {});
  request.headers.push_back(bearer_header(access_token));
  const Exchange reply = send_exchange(context, request);
  if (!reply.replied) return common::make_error(kUnavailable, "no reply");
  if (reply.status != 200) return common::make_error(kSignInRequired, "status");
  auto value = read_api_response(reply);
  if (!value) return std::move(value).error();
  if (!reply.is_json()) return invalid_response("content type");
  return read_user_info(*value);
}

void revoke_refresh_token(BackendContext& context, std::string_view refresh_token) {
  const common::WipingString body =
      serialize_form({{"client_id", kClientId}, {"token", refresh_token}});
  auto request = make_request("POST", url_of(kRevokePath), kFormType, {body.data(), body.size()});
  // Revocation has its own time limit and its result is dropped, so an unreachable server delays
  // the caller but does not change what it returns.
  request.limits.total = std::chrono::duration_cast<std::chrono::milliseconds>(kRevokeTimeout);
  (void)send_exchange(context, request);
}

// The local session goes first and the network request last, so signing out succeeds here even
// when the server cannot be reached.
common::Status revoke_token(BackendContext& context) {
  std::optional<host::Session> session;
  common::Status saved;
  {
    std::lock_guard lock(context.vault_lock);
    session = std::move(context.vault.session);
    // Moving from an optional leaves it engaged with a moved-from value, so the vault would still
    // seem to hold a session without this reset.
    context.vault.session.reset();
    if (session) {
      drop_stored_connection(context.vault, session->user_id);
      context.vault.dirty = true;
    }
    saved = host::save_vault(context.folder(), context.vault);
  }
  // The token is not revoked after a failed save, since the stored file may still hold the session
  // that uses it.
  if (!saved) return saved;
  if (session) revoke_refresh_token(context, session->refresh_token.view());
  return {};
}

common::Result<UserInfo> sign_in_with_code(BackendContext& context, const SignInAttempt& attempt,
                                           std::string_view code,
                                           const std::function<bool()>& still_current) {
  auto tokens = exchange_code(context, {{"grant_type", "authorization_code"},
                                        {"client_id", kClientId},
                                        {"redirect_uri", kRedirectUri},
                                        {"code", code},
                                        {"code_verifier", attempt.code_verifier.view()}});
  if (!tokens) return std::move(tokens).error();
  // Ends a sign-in whose tokens will not be kept: it revokes the refresh token and passes the
  // error on. It refers to tokens, which must stay intact until the last possible call.
  auto abandon = [&](common::Error error) -> common::Result<UserInfo> {
    revoke_refresh_token(context, tokens->refresh_token.view());
    return error;
  };
  // The nonce is compared before the access token is used, so tokens issued for another attempt go
  // no further.
  if (auto nonce = check_id_token_nonce(tokens->id_token.view(), attempt.nonce.view()); !nonce) {
    return abandon(std::move(nonce).error());
  }
  auto user = fetch_user(context, tokens->access_token.view());
  if (!user) return abandon(std::move(user).error());
  // The requests take time, so the attempt may have been given up meanwhile; asking here avoids
  // replacing the stored session for nothing.
  if (!still_current()) return abandon(common::make_error(kCancelled));

  host::Session session;
  session.user_id = user->id;
  session.username = user->username;
  // The tokens are copied, not moved, because abandon still needs the refresh token if the save
  // fails.
  session.access_token = tokens->access_token;
  session.refresh_token = tokens->refresh_token;
  // The lifetime in the reply becomes a point in time: at Unix time 1000000, an expires_in of 3600
  // gives 1003600.
  session.expires_at = common::unix_now(context.clock()) + tokens->expires_in;
  common::Status saved;
  {
    std::lock_guard lock(context.vault_lock);
    // The former session and dirty flag are kept, so that a failed save puts the vault in memory
    // back as it was.
    std::optional<host::Session> old = std::move(context.vault.session);
    const bool old_dirty = context.vault.dirty;
    context.vault.session = std::move(session);
    context.vault.dirty = true;
    saved = host::save_vault(context.folder(), context.vault);
    if (!saved) {
      context.vault.session = std::move(old);
      context.vault.dirty = old_dirty;
    }
  }
  if (!saved) return abandon(std::move(saved).error());
  // This second question catches a cancellation during the save. The session is already stored by
  // then, so it has to be cleared before the token is revoked.
  if (!still_current()) {
    (void)clear_session(context);
    return abandon(common::make_error(kCancelled));
  }
  return user;
}

}  // namespace ovrim::account

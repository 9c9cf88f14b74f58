#pragma once
// Authorised calls to the backend: a current access token (refreshed when needed), the bearer
// header, one retry after a rejected token, the backend clock, the reply under its size limit, and
// every failure as one error word. Also the small vault operations the backend's callers share.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "account/backend_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"

namespace ovrim::account {

struct ApiValue {
  std::uint64_t user_id = 0;  // the account whose token was used
  common::json::Value body;
};
struct ApiAbsent {};  // a 404 where the caller asked for it
using ApiOutcome = std::variant<ApiValue, ApiAbsent>;

struct AccessToken {
  std::uint64_t user_id = 0;
  common::SecretString token;
};

// `method` is "GET" or "POST"; `json_body`, when given, is sent as application/json.
common::Result<ApiOutcome> api_request(BackendContext& context, std::string_view method,
                                       std::string_view path,
                                       std::optional<std::string_view> json_body,
                                       bool absent_on_404);

// The session's access token, refreshed first when it expires within kRefreshMargin seconds or
// equals `rejected`. Only one refresh runs at a time; a caller that waited for another's refresh
// uses its token. Failures: "signInRequired", the word of `exchange_code`, the save's word.
common::Result<AccessToken> fresh_access_token(BackendContext& context,
                                               std::optional<std::string_view> rejected);

bool has_session(BackendContext& context);

// Removes the session from the vault and saves. Failure: the save's word.
common::Status clear_session(BackendContext& context);

// With the vault lock held: sets the stored profile and lease of that account's identity to none;
// true when there was one to drop.
bool drop_stored_connection(host::Vault& vault, std::uint64_t user_id);

// Drops the stored profile and lease of the signed-in account's identity (its device id and key
// stay) and saves. Failure: the save's word.
common::Status forget_cached_connection(BackendContext& context);

// The "action" word of a backend path in the "apiResponse" record.
std::string_view api_action(std::string_view path);

}  // namespace ovrim::account

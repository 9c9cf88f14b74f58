#pragma once
// The error words of the backend client and the reply checks the backend's callers share.

#include <cstdint>
#include <optional>
#include <string_view>

#include "account/endpoints.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"

namespace ovrim::account {

// A reply that does not have the shape this client expects.
inline common::Error invalid_response(std::string_view detail) {
  return common::make_error(kInvalidResponse, detail);
}

// A word from the backend or from the service, normalised: one of the words the host knows, or
// "invalid_response"; "unauthorized" becomes "signInRequired".
std::string_view map_api_error(std::string_view word);

// True when the connect flow may fall back to its stored connection: the backend or the service
// could not be reached and the account's access is not known to be anything but "active".
bool classify_connect_error(std::string_view word, std::optional<std::string_view> access);

// The "id" of a device or revocation reply, after checking its "subject" against the user id
// (and the id against `expected` when given). Failure: "invalid_response".
common::Result<common::Uuid> check_response_subject(const common::json::Value& reply,
                                                    std::uint64_t user_id,
                                                    const std::optional<common::Uuid>& expected);

// An account or promo reply whose "subject" is the user id and whose "access" is a known word.
// Failure: "invalid_response".
common::Status check_account_subject(const common::json::Value& reply, std::uint64_t user_id);

}  // namespace ovrim::account

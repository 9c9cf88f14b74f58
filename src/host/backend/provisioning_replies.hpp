#pragma once
// The readers of the backend's connection replies: the device they name, the issued profile, the
// VLESS lease and the checks an issued profile must pass. They only read; the requests are in
// provisioning.hpp.

#include <cstdint>
#include <optional>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "pipe/records.hpp"

namespace ovrim::host {

// The reply's "device" member names device `device_id` of account `user_id` and is active.
// Failures: "invalid_response" (another subject or device), "device_revoked".
common::Status check_reply_device(const common::json::Value& reply, std::uint64_t user_id,
                                  const common::Uuid& device_id);

// A profile as the backend sends it: every member but "handshakeSeed" required, nothing unknown
// or repeated. Failure: "invalid_response".
common::Result<pipe::Profile> deserialize_profile(const common::json::Value& value);

// The reply's "vless" member: none when the reply is no object, has none or has null; a lease
// that has expired at `now` is dropped. Failures: "invalid_response" (unreadable),
// "invalidConfiguration" (refused by the lease checks).
common::Result<std::optional<pipe::VlessProfile>> read_vless_lease(const common::json::Value& reply,
                                                                   std::uint64_t now);

// The checks an issued profile must pass before the host stores or sends it: the service's own
// checks of a tunnel profile, and besides a tunnel IPv4 address whose first octet is neither 0
// nor 224 and above. Failure: "invalidConfiguration".
common::Status validate_issued_profile(const pipe::Profile& profile);

}  // namespace ovrim::host

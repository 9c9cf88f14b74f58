#pragma once
// The first, lenient look at a service-pipe request: just enough to apply the intake's gates
// before the request is read as a Command. Keys other than "operation", "routingPolicyVersion" and
// "command" are skipped whatever their values; the request must still be one well-formed JSON
// object with no key given twice and nesting below 128 levels.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::service {

struct Envelope {
  // Taken directly from the request bytes (it must be written without escape sequences), so it
  // is valid only as long as they are.
  std::string_view operation;
  std::optional<std::uint8_t> routing_policy_version;  // null reads as absent
  std::unique_ptr<Envelope> command;                   // the nested request of "traced"
};

// Objects and arrays nested this deep make the request malformed.
inline constexpr int kMaxEnvelopeDepth = 128;

// The request's Envelope, or the refusal "invalid_request". Never copies the request's values.
common::Result<Envelope> peek_envelope(std::string_view request);

}  // namespace ovrim::service

/*
 * Reduces error text from outside to a fixed vocabulary and checks that a reply belongs to the
 * expected user. Words are looked up by binary search in a table sorted at compile time, and the
 * result points into that table or at a named constant, so it does not depend on the reply it was
 * read from. Both reply checks share one subject comparison and stop at the first failure, naming
 * the failing field in the error's detail.
 */
#include "account/api_errors.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "account/endpoints.hpp"

namespace ovrim::account {
namespace {

// The words that pass through unchanged, in ascending byte order for the search.
constexpr std::array<std::string_view, 50> kPassThrough = [] {
  // The declared size has to equal the number of words. Too few words would leave empty views that
  // sort to the front, and an empty input would then match one of them.
  std::array<std::string_view, 50> words = {
      "busy",
      "paused",
      "expired",
      "conflict",
      "capacity",
      "forbidden",
      "suspended",
      "not_found",
      "unavailable",
      "promo_format",
      "device_limit",
      "rate_limited",
      "updateFailed",
      "promo_invalid",
      "promo_expired",
      "updateInvalid",
      "cleanupFailed",
      "routingFailed",
      "signInRequired",
      "promo_disabled",
      "device_revoked",
      "dnsUnavailable",
      "updateRequired",
      "invite_required",
      "promo_exhausted",
      "invalid_request",
      "node_unavailable",
      "invalid_response",
      "updateNeedsSpace",
      "updateRolledBack",
      "permissionDenied",
      "vlessUnavailable",
      "updateUnavailable",
      "systemProxyActive",
      "promo_not_eligible",
      "conflictingNetwork",
      "networkUnavailable",
      "adapterUnavailable",
      "connectionTimedOut",
      "unsupportedBackend",
      "serviceUnavailable",
      "storageUnavailable",
      "installationCorrupt",
      "updateRepairRequired",
      "splitRoutingDisabled",
      "protectionUnavailable",
      "promo_unlimited_access",
      "promo_already_redeemed",
      "windowsRegistryCorrupt",
      "unsupportedRoutingPolicy",
  };
  // The search in map_api_error needs this order; sorting here lets the list above stay in any
  // order.
  std::sort(words.begin(), words.end());
  return words;
}();

constexpr std::array<std::string_view, 5> kAccessWords = {"active", "paused", "expired",
                                                          "suspended", "invite_required"};

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// Compares text, so for user 42 only the JSON string "42" matches; the number 42 or the string
// "042" fails.
bool subject_matches(const common::json::Value& reply, std::uint64_t user_id) {
  const auto* subject = reply.find("subject");
  return subject != nullptr && subject->is_string() && subject->as_string() == decimal(user_id);
}

}  // namespace

std::string_view map_api_error(std::string_view word) {
  if (word == "unauthorized") return kSignInRequired;
  auto it = std::lower_bound(kPassThrough.begin(), kPassThrough.end(), word);
  // lower_bound gives the first entry not less than the word, which need not be equal to it: "bus"
  // lands on "busy" and has to be rejected.
  if (it != kPassThrough.end() && *it == word) return *it;
  return kInvalidResponse;
}

bool classify_connect_error(std::string_view word, std::optional<std::string_view> access) {
  bool unreachable = word == "unavailable" || word == "api_unreachable" ||
                     word == "node_unavailable" || word == "serviceUnavailable";
  // An absent access state does not block the fallback: "unavailable" gives true with no access or
  // "active", false with "expired".
  return unreachable && (!access || *access == "active");
}

common::Result<common::Uuid> check_response_subject(const common::json::Value& reply,
                                                    std::uint64_t user_id,
                                                    const std::optional<common::Uuid>& expected) {
  const auto* id = reply.find("id");
  if (id == nullptr || !id->is_string()) return common::make_error(kInvalidResponse, "id");
  auto uuid = common::parse_uuid(id->as_string());
  if (!uuid) return common::make_error(kInvalidResponse, "id");
  if (!subject_matches(reply, user_id)) return common::make_error(kInvalidResponse, "subject");
  // Without an expected id, any id that parses is accepted here.
  if (expected && *uuid != *expected) return common::make_error(kInvalidResponse, "other id");
  return *uuid;
}

common::Status check_account_subject(const common::json::Value& reply, std::uint64_t user_id) {
  if (!subject_matches(reply, user_id)) return common::make_error(kInvalidResponse, "subject");
  const auto* access = reply.find("access");
  if (access == nullptr || !access->is_string() ||
      std::find(kAccessWords.begin(), kAccessWords.end(), access->as_string()) ==
          kAccessWords.end()) {
    return common::make_error(kInvalidResponse, "access");
  }
  return {};
}

}  // namespace ovrim::account
